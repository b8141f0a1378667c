#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/agent_session.h"
#include "ledger/provider_profile.h"
#include "platform/user_defaults.h"
#include "state/observable.h"

namespace velmoran::state {

class StateHost;

// The tools' connectors as the views see them. Owns, for every row of
// ledger::kProviderProfiles, whether our hooks are installed and whether a
// request of its connector runs, plus every provider's health line; the
// installed flags are read from the user defaults when it is made and
// written back on every setInstalled.
//
// connect() and disconnect() only hand the press to the host
// (StateHost::connectTool, disconnectTool), which reports progress and
// results through the setters. A message given to setInstalled becomes the
// store's backend notice.
//
// Owned by AppState; main thread only. Borrows the user defaults, the
// state's host slot (read at each press, so a later attach counts) and
// LiveSessions' session list, which outlive it.
class ToolConnections {
 public:
  using HealthMap = std::map<std::string, std::string>;

  ToolConnections(UserDefaults& userDefaults, StateHost* const& host,
                  const Observable<std::vector<ledger::AgentSession>>& liveSessions,
                  std::function<void(std::string)> showNotice);
  ToolConnections(const ToolConnections&) = delete;
  ToolConnections& operator=(const ToolConnections&) = delete;

  void connect(std::string_view provider);
  void disconnect(std::string_view provider);

  // A provider outside the table has flags that stay false.
  const Observable<bool>& installed(std::string_view provider) const;
  const Observable<bool>& connecting(std::string_view provider) const;
  const Observable<HealthMap>& providerHealth() const { return providerHealth_; }

  // Stores the flags, rewrites the provider's health line, writes the
  // installed flag to the user defaults (also when unchanged) and shows a
  // given message. A tool whose profile does not show connecting keeps its
  // connecting flag: setConnecting alone moves it.
  void setInstalled(std::string_view provider, bool installed, bool connecting,
                    std::optional<std::string> message = std::nullopt);
  // The connecting flag alone; health line and defaults stay.
  void setConnecting(std::string_view provider, bool connecting);
  // Tells the observers only when the text changes; any provider name.
  void setProviderHealth(const std::string& provider, std::string text);

 private:
  static constexpr std::size_t kRows = std::size(ledger::kProviderProfiles);
  struct Flags {
    Observable<bool> installed;
    Observable<bool> connecting;
  };
  Flags* flagsOf(std::string_view provider);
  const Flags& flagsOf(std::string_view provider) const;
  bool hasSession(std::string_view provider) const;

  UserDefaults& userDefaults_;
  StateHost* const& host_;
  const Observable<std::vector<ledger::AgentSession>>& liveSessions_;
  std::function<void(std::string)> showNotice_;
  std::array<Flags, kRows> flags_;
  Flags unknown_;  // never written
  Observable<HealthMap> providerHealth_;
};

}  // namespace velmoran::state
