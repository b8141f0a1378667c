#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velmoran::windows {

class SettingsStore;

// What a row's button does to bring its card back.
enum class RestoreAction {
  ShowLiveSession,        // clears a live session's hidden flag
  ShowDemoTask,           // shows the demo card again
  RestoreIgnoredSession,  // clears a live session's ignored flag
};

// One card taken out of the island, with the button that brings it back.
struct RestorableRow {
  std::string id;     // the session's "provider:sessionID"; empty for the demo card
  std::string label;  // the project name, else the title; plain text
  std::string button;
  RestoreAction action = RestoreAction::ShowLiveSession;

  friend bool operator==(const RestorableRow&, const RestorableRow&) = default;
};

// One of the two lists: its rows in the store's order, or the placeholder
// when it has none, and the note under the rows.
struct RestorableList {
  std::vector<RestorableRow> rows;
  std::size_t unlisted = 0;                // rows past kMaxRestorableRows
  std::optional<std::string> placeholder;  // only when `rows` is empty
  std::optional<std::string> note;         // only under rows

  friend bool operator==(const RestorableList&, const RestorableList&) = default;
};

// A list shows at most this many rows. People hide a handful of cards; a
// peer that makes up sessions could hide thousands, and each row is a
// widget.
inline constexpr std::size_t kMaxRestorableRows = 200;

// The sections "已隐藏任务" and "已忽略会话" of the appearance page. In live
// mode the hidden list holds the hidden root sessions that are not also
// ignored; outside it only the demo card. The ignored list is the same in
// both modes. Sub-agent sessions are never listed. Pure; main thread.
struct HiddenSessionsModel {
  RestorableList hidden;
  RestorableList ignored;

  friend bool operator==(const HiddenSessionsModel&, const HiddenSessionsModel&) = default;
};
HiddenSessionsModel presentHiddenSessions(const SettingsStore& store);

// The store operation behind a row's button; the row leaves its list once
// the store has changed the flag.
void restoreRow(const SettingsStore& store, const RestorableRow& row);

}  // namespace velmoran::windows
