/*
 * Keeps the connector flags and health lines that views observe, and passes connect and disconnect
 * presses to the host. A press changes nothing here by itself: the state moves when results come
 * back through the setters. setInstalled is the full update, deriving the health text from the
 * flags and the live session list, while setConnecting and setProviderHealth each touch a single
 * piece.
 */
#include "state/tool_connections.h"

#include <algorithm>

#include "state/state_host.h"

namespace velmoran::state {

using ledger::kProviderProfiles;
using ledger::ProviderProfile;

namespace {

// Gives each profile row an entry from the start, so views find a line before any result has been
// reported.
ToolConnections::HealthMap notConnectedHealth() {
  ToolConnections::HealthMap health;
  for (const ProviderProfile& row : kProviderProfiles) health.emplace(row.id, ledger::kNotConnected);
  return health;
}

}  // namespace

ToolConnections::ToolConnections(UserDefaults& userDefaults, StateHost* const& host,
                                 const Observable<std::vector<ledger::AgentSession>>& liveSessions,
                                 std::function<void(std::string)> showNotice)
    : userDefaults_(userDefaults),
      host_(host),
      liveSessions_(liveSessions),
      showNotice_(std::move(showNotice)),
      providerHealth_(notConnectedHealth()) {
  // Only the installed flags are restored; the health lines keep their initial text until a setter
  // replaces them.
  for (std::size_t row = 0; row < kRows; ++row) {
    flags_[row].installed.set(userDefaults_.boolValue(kProviderProfiles[row].installedKey));
  }
}

void ToolConnections::connect(std::string_view provider) { host_->connectTool(provider); }
void ToolConnections::disconnect(std::string_view provider) { host_->disconnectTool(provider); }

ToolConnections::Flags* ToolConnections::flagsOf(std::string_view provider) {
  const ProviderProfile* row = ProviderProfile::find(provider);
  // flags_ runs parallel to kProviderProfiles, so the distance of the found row from the table's
  // start is its index in flags_. This relies on find returning a pointer into that same table.
  return row ? &flags_[static_cast<std::size_t>(row - kProviderProfiles)] : nullptr;
}

const ToolConnections::Flags& ToolConnections::flagsOf(std::string_view provider) const {
  const ProviderProfile* row = ProviderProfile::find(provider);
  // The const overload must return a reference even for an unknown provider, hence the shared
  // unknown_; the other overload returns null so that no writer can reach it.
  return row ? flags_[static_cast<std::size_t>(row - kProviderProfiles)] : unknown_;
}

const Observable<bool>& ToolConnections::installed(std::string_view provider) const {
  return flagsOf(provider).installed;
}

const Observable<bool>& ToolConnections::connecting(std::string_view provider) const {
  return flagsOf(provider).connecting;
}

bool ToolConnections::hasSession(std::string_view provider) const {
  const auto& sessions = liveSessions_.get();
  return std::any_of(sessions.begin(), sessions.end(),
                     [&](const ledger::AgentSession& session) { return session.provider == provider; });
}

void ToolConnections::setInstalled(std::string_view provider, bool installed, bool connecting,
                                   std::optional<std::string> message) {
  const ProviderProfile* row = ProviderProfile::find(provider);
  // An unknown provider stops here, so its message is not shown either.
  if (row == nullptr) return;
  Flags& flags = *flagsOf(provider);
  flags.installed.set(installed);
  if (row->showsConnecting) {
    flags.connecting.set(connecting);
  } else {
    // Clearing the parameter, not the stored flag, makes the health text below follow the
    // installed state instead of the connecting text.
    connecting = false;
  }
  const ledger::HookHealthTexts& texts = row->health;
  std::string_view health;
  if (connecting) {
    health = texts.connecting;
  } else {
    const std::string_view withSession = installed ? texts.installedWithSession : texts.detachedWithSession;
    const std::string_view withoutSession = installed ? texts.installedWithoutSession : texts.detachedWithoutSession;
    // The scan matters only where the two texts differ.
    health = withSession != withoutSession && hasSession(row->id) ? withSession : withoutSession;
  }
  setProviderHealth(std::string(row->id), std::string(health));
  userDefaults_.setBool(row->installedKey, installed);
  // The notice goes out last, when the flags, the health line and the defaults already hold the
  // new state.
  if (message && showNotice_) showNotice_(std::move(*message));
}

void ToolConnections::setConnecting(std::string_view provider, bool connecting) {
  if (Flags* flags = flagsOf(provider)) flags->connecting.set(connecting);
}

void ToolConnections::setProviderHealth(const std::string& provider, std::string text) {
  const auto& health = providerHealth_.get();
  // Returning before mutate is what spares the observers an unchanged text. A provider with no
  // entry yet passes this check and is added.
  if (const auto it = health.find(provider); it != health.end() && it->second == text) return;
  providerHealth_.mutate([&](HealthMap& map) { map[provider] = std::move(text); });
}

}  // namespace velmoran::state
