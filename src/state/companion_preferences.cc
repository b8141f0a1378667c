/*
 * Carries the user's settings between the live state objects and one flat JSON object. capture
 * copies them out of the store and encode writes them; decode reads them back and apply hands them
 * to the store. encode and decode walk one shared table of keys, while capture and apply name each
 * field by hand, so a new setting has to be added in all three places. decode accepts a record
 * whole or not at all, and apply picks the value for each optional key that was absent.
 */
#include "state/companion_preferences.h"


#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/canonical_json.h"
#include "state/app_state.h"

namespace velmoran::state {
namespace {

using P = CompanionPreferences;

// One stored key and the field it fills; encode and decode walk the same list.
struct Field {
  std::string_view key;
  // The alternative held here decides the JSON type that is read and written. An optional member
  // marks a key that a stored record may lack; the others are required.
  std::variant<std::string P::*, double P::*, bool P::*, std::optional<bool> P::*, std::optional<std::int64_t> P::*>
      member;
};

// The size must equal the number of entries: more entries do not compile, and a size too large
// would leave a field with a null member pointer for encode and decode to follow. The keys are
// stored data, so renaming a required one makes saved records unreadable.
constexpr std::array<Field, 41> kFields = {{
    {"language", &P::language},
    {"theme", &P::theme},
    {"displayRouting", &P::displayRouting},
    {"calibratedDisplay", &P::calibratedDisplay},
    {"layoutPreset", &P::layoutPreset},
    {"islandWidth", &P::islandWidth},
    {"islandHeight", &P::islandHeight},
    {"taskFontSize", &P::taskFontSize},
    {"hideIslandWhenIdle", &P::hideIslandWhenIdle},
    {"showTaskSource", &P::showTaskSource},
    {"showThinking", &P::showThinking},
    {"showFlexibleInteractions", &P::showFlexibleInteractions},
    {"showFlexibleAgents", &P::showFlexibleAgents},
    {"showFlexibleTools", &P::showFlexibleTools},
    {"showSpeed", &P::showSpeed},
    {"showQuotaPlan", &P::showQuotaPlan},
    {"idleRetentionMinutes", &P::idleRetentionMinutes},
    {"autoHideCompleted", &P::autoHideCompleted},
    {"completedRetentionMinutes", &P::completedRetentionMinutes},
    {"enterSubmitsAnswer", &P::enterSubmitsAnswer},
    {"cursorOpenLocation", &P::cursorOpenLocation},
    {"disableTaskJump", &P::disableTaskJump},
    {"globalApprovalShortcuts", &P::globalApprovalShortcuts},
    {"soundEnabled", &P::soundEnabled},
    {"showModel", &P::showModel},
    {"showElapsed", &P::showElapsed},
    {"islandInteractionEnabled", &P::islandInteractionEnabled},
    {"hoverExpandEnabled", &P::hoverExpandEnabled},
    {"hoverExpandDelay", &P::hoverExpandDelay},
    {"collapseOnPointerExit", &P::collapseOnPointerExit},
    {"reminderEnabled", &P::reminderEnabled},
    {"notifyOnStart", &P::notifyOnStart},
    {"notifyOnComplete", &P::notifyOnComplete},
    {"notifyOnQuestion", &P::notifyOnQuestion},
    {"notifyOnQuotaLow", &P::notifyOnQuotaLow},
    {"notifyOnQuotaReset", &P::notifyOnQuotaReset},
    {"quotaLowThresholdPercent", &P::quotaLowThresholdPercent},
    {"systemNotificationsEnabled", &P::systemNotificationsEnabled},
    {"quotaEnabled", &P::quotaEnabled},
    {"quotaShowsRemaining", &P::quotaShowsRemaining},
    {"codexDesktopIPCEnabled", &P::codexDesktopIPCEnabled},
}};

// Lets encode and decode tell at compile time whether a field may be absent.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The value of a JSON node of the field's type; none for another JSON type.
template <typename T>
std::optional<T> read(const nlohmann::json& node) {
  // Types are matched strictly: the text "true" is no boolean and 1 is none either. A double takes
  // whole numbers too, so 12 reads as 12.0.
  if constexpr (std::is_same_v<T, std::string>) {
    if (node.is_string()) return node.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (node.is_boolean()) return node.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (node.is_number()) return node.get<double>();
  } else {
    static_assert(std::is_same_v<T, std::int64_t>);
    // Tested before the signed case, because the JSON library counts unsigned numbers as integers
    // too. A value beyond the signed range, such as 9223372036854775808, gives none instead of
    // wrapping to a negative number.
    if (node.is_number_unsigned()) {
      const auto value = node.get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value);
      }
    } else if (node.is_number_integer()) {
      return node.get<std::int64_t>();
    } else if (node.is_number_float()) {
      // A whole number written with a fraction ("10.0") is still that number.
      const double value = node.get<double>();
      // 10.5 differs from its floor and gives none. The bounds lie just inside the 64-bit range of
      // about 9.22e18, outside which the cast would be undefined; infinity fails them, and NaN
      // already fails the comparison with its floor.
      if (value == std::floor(value) && value >= -9.2e18 && value <= 9.2e18) return static_cast<std::int64_t>(value);
    }
  }
  return std::nullopt;
}

}  // namespace

// Gathers the values from four owners: the settings, the preferences, the quota part and the
// interactions part. A field left out here would be saved with the struct's default instead of the
// user's choice.
CompanionPreferences CompanionPreferences::capture(const AppState& store) {
  const SettingsState& settings = store.preferences().settings();
  CompanionPreferences p;
  p.language = settings.language.get();
  p.theme = settings.theme.get();
  p.displayRouting = settings.displayRouting.get();
  p.calibratedDisplay = settings.calibratedDisplay.get();
  p.layoutPreset = settings.layoutPreset.get();
  p.islandWidth = settings.islandWidth.get();
  p.islandHeight = settings.islandHeight.get();
  p.taskFontSize = settings.taskFontSize.get();
  p.hideIslandWhenIdle = settings.hideIslandWhenIdle.get();
  p.showTaskSource = settings.showTaskSource.get();
  p.showThinking = settings.showThinking.get();
  p.showFlexibleInteractions = settings.showFlexibleInteractions.get();
  p.showFlexibleAgents = settings.showFlexibleAgents.get();
  p.showFlexibleTools = settings.showFlexibleTools.get();
  p.showSpeed = settings.showSpeed.get();
  p.showQuotaPlan = settings.showQuotaPlan.get();
  p.idleRetentionMinutes = settings.idleRetentionMinutes.get();
  p.autoHideCompleted = settings.autoHideCompleted.get();
  p.completedRetentionMinutes = settings.completedRetentionMinutes.get();
  p.enterSubmitsAnswer = settings.enterSubmitsAnswer.get();
  p.cursorOpenLocation = settings.cursorOpenLocation.get();
  p.disableTaskJump = settings.disableTaskJump.get();
  p.globalApprovalShortcuts = settings.globalApprovalShortcuts.get();
  p.soundEnabled = store.preferences().isSoundEnabled().get();
  p.showModel = store.preferences().showModel().get();
  p.showElapsed = store.preferences().showElapsed().get();
  p.islandInteractionEnabled = store.preferences().isIslandInteractionEnabled().get();
  p.hoverExpandEnabled = store.preferences().hoverExpandEnabled().get();
  p.hoverExpandDelay = store.preferences().hoverExpandDelay().get();
  p.collapseOnPointerExit = store.preferences().collapseOnPointerExit().get();
  p.reminderEnabled = store.preferences().isReminderEnabled().get();
  p.notifyOnStart = store.preferences().notifyOnStart().get();
  p.notifyOnComplete = store.preferences().notifyOnComplete().get();
  p.notifyOnQuestion = store.preferences().notifyOnQuestion().get();
  p.notifyOnQuotaLow = store.preferences().notifyOnQuotaLow().get();
  p.notifyOnQuotaReset = store.preferences().notifyOnQuotaReset().get();
  p.quotaLowThresholdPercent = store.preferences().quotaLowThresholdPercent().get();
  p.systemNotificationsEnabled = store.preferences().systemNotificationsEnabled().get();
  p.quotaEnabled = store.quota().enabled().get();
  p.quotaShowsRemaining = store.quota().chips().get().showRemaining;
  p.codexDesktopIPCEnabled = store.interactions().codexDesktopIPCEnabled().get();
  return p;
}

// Some values go through setters that clamp or act on the change, others straight into the
// settings fields. The live state can therefore differ from the record afterwards, for example in
// an island width outside the permitted range.
void CompanionPreferences::apply(AppState& store) const {
  SettingsState& settings = store.preferences().settings();
  settings.language.set(language);
  settings.theme.set(theme);
  settings.displayRouting.set(displayRouting);
  settings.calibratedDisplay.set(calibratedDisplay);
  settings.layoutPreset.set(layoutPreset);
  settings.setIslandWidth(islandWidth);
  settings.setIslandHeight(islandHeight);
  // The size setters name the preset "自定义"; the stored name stands, with
  // the stored size as clamped.
  settings.layoutPreset.set(layoutPreset);
  settings.taskFontSize.set(taskFontSize);
  settings.hideIslandWhenIdle.set(hideIslandWhenIdle);
  settings.showTaskSource.set(showTaskSource);
  settings.showThinking.set(showThinking);
  // A record without these three keys shows the flexible parts; a stored false still hides them.
  settings.showFlexibleInteractions.set(showFlexibleInteractions.value_or(true));
  settings.showFlexibleAgents.set(showFlexibleAgents.value_or(true));
  settings.showFlexibleTools.set(showFlexibleTools.value_or(true));
  settings.showSpeed.set(showSpeed);
  settings.showQuotaPlan.set(showQuotaPlan);
  // Both retention times go through the live part, although capture reads them from the settings.
  store.live().setIdleRetentionMinutes(idleRetentionMinutes);
  // Directly, not through setAutoHideCompleted: restoring must keep the
  // sessions the user already took back from auto-hiding.
  settings.autoHideCompleted.set(autoHideCompleted);
  store.live().setCompletedRetentionMinutes(completedRetentionMinutes);
  settings.enterSubmitsAnswer.set(enterSubmitsAnswer);
  settings.cursorOpenLocation.set(cursorOpenLocation);
  settings.disableTaskJump.set(disableTaskJump);
  // The setters below each ask for a quota re-plan; the caller asks once
  // after the whole record.
  const bool replanMuted = store.quota().muteReplans(true);
  store.setGlobalApprovalShortcuts(globalApprovalShortcuts);

  settings.soundEnabled.set(soundEnabled);
  store.preferences().setSoundEnabled(soundEnabled);
  store.preferences().setShowModel(showModel);
  store.preferences().setShowElapsed(showElapsed);
  store.interactions().setEnabled(islandInteractionEnabled);
  store.preferences().setHoverExpandEnabled(hoverExpandEnabled);
  store.preferences().setHoverExpandDelay(hoverExpandDelay);
  store.preferences().setCollapseOnPointerExit(collapseOnPointerExit);

  // A reminder of a kind switched off goes at once, as when the user flips
  // the switch.
  store.reminders().setEnabled(reminderEnabled);
  // The start and the two quota kinds are optional keys and stay off when absent. The completion
  // and question keys need no fallback, because decode refuses a record without them.
  store.reminders().setStartEnabled(notifyOnStart.value_or(false));
  store.reminders().setCompletionEnabled(notifyOnComplete);
  store.reminders().setQuestionEnabled(notifyOnQuestion);
  store.reminders().setQuotaLowEnabled(notifyOnQuotaLow.value_or(false));
  store.reminders().setQuotaResetEnabled(notifyOnQuotaReset.value_or(false));
  // Clamped first, so a huge stored number cannot wrap into 5 or 20.
  const std::int64_t threshold = std::clamp<std::int64_t>(quotaLowThresholdPercent.value_or(10), 0, 100);
  // A stored 4294967301 is clamped to 100, where a bare cast to a 32-bit int would give 5. A
  // negative number becomes 0, and an absent one 10.
  store.quota().setLowThresholdPercent(static_cast<int>(threshold));
  // Restoring never asks the system for notification permission.
  store.reminders().setSystemNotificationsEnabled(systemNotificationsEnabled, /*requestPermission=*/false);
  store.quota().setEnabled(quotaEnabled);
  store.quota().setShowRemaining(quotaShowsRemaining);

  // An absent key means off, so the desktop connection is enabled only by a record that says so.
  store.interactions().setCodexDesktopIPCEnabled(codexDesktopIPCEnabled.value_or(false));
  // Puts back the earlier muting and not a plain false, so that a caller who had muted re-plans
  // around this call keeps them muted.
  store.quota().muteReplans(replanMuted);
}

std::optional<std::string> CompanionPreferences::encode() const {
  nlohmann::json object = nlohmann::json::object();
  for (const Field& field : kFields) {
    // The lambda is compiled once for each of the variant's five member types, so the type of
    // `value` is known inside it and the unused branch is discarded.
    std::visit(
        [&](auto member) {
          const auto& value = this->*member;
          using V = std::remove_cvref_t<decltype(value)>;
          if constexpr (IsOptional<V>::value) {
            // An unset optional writes no key at all, which decode turns back into an unset one.
            if (value) object[std::string(field.key)] = *value;
          } else {
            object[std::string(field.key)] = value;
          }
        },
        field.member);
  }
  return CanonicalJson::write(object);
}

// Starts from the table and not from the text: keys the table lacks are ignored, while a missing
// required key or a value of the wrong type refuses the whole record. A record whose "language" is
// 5 gives none, however good the rest is.
std::optional<CompanionPreferences> CompanionPreferences::decode(std::string_view bytes) {
  const auto parsed = CanonicalJson::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  CompanionPreferences p;
  for (const Field& field : kFields) {
    const auto node = parsed->find(std::string(field.key));
    // Kept apart because `node` may be the end iterator, which must not be dereferenced; both
    // branches below look at this first.
    const bool present = node != parsed->end();
    const bool ok = std::visit(
        [&](auto member) {
          auto& target = p.*member;
          using V = std::remove_cvref_t<decltype(target)>;
          if constexpr (IsOptional<V>::value) {
            // Cleared first, so that a default carried by the struct cannot pass for a stored
            // value. apply then sees the key as absent and uses its own fallback.
            target.reset();
            if (!present || node->is_null()) return true;
            auto value = read<typename V::value_type>(*node);
            target = value;
            // Present but mistyped is not the same as absent: "notifyOnStart" set to null reads as
            // unset, while the text "yes" in its place refuses the record.
            return value.has_value();
          } else {
            if (!present) return false;
            auto value = read<V>(*node);
            if (!value) return false;
            target = std::move(*value);
            return true;
          }
        },
        field.member);
    // The fields filled so far are in a local record and go with it, so the caller never receives
    // a half-read one.
    if (!ok) return std::nullopt;
  }
  return p;
}

}  // namespace velmoran::state
