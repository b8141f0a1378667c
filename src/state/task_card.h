#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/uuid.h"

namespace velmoran::state {

// The task card model: what the island, the menu-bar panel and the settings
// window draw for every session, live or simulated. Plain values, never
// persisted; built on the main thread by AppState and the simulator.

// Status of a card or of a sub-agent row.
enum class TaskStatus { Idle, Working, Waiting, Completed, Failed, Cancelled };

// What a card's interaction asks for.
enum class InteractionKind { Question, Approval, Plan };

// How far the user's answer has travelled to the tool.
enum class DeliveryState { Idle, Submitted, Confirmed, Rejected, Expired, Unconfirmed };

struct TaskStatusInfo {
  static constexpr std::array<TaskStatus, 6> kAllCases = {
      TaskStatus::Idle,      TaskStatus::Working, TaskStatus::Waiting,
      TaskStatus::Completed, TaskStatus::Failed,  TaskStatus::Cancelled};
  // The raw value is the case name ("waiting"); it is also the status's id.
  static std::string_view rawValue(TaskStatus status);
  static std::optional<TaskStatus> fromRawValue(std::string_view text);
  static std::string_view title(TaskStatus status);
  // Name of the symbol drawn for the status.
  static std::string_view symbol(TaskStatus status);
};

struct InteractionKindInfo {
  static std::string_view rawValue(InteractionKind kind);
  static std::optional<InteractionKind> fromRawValue(std::string_view text);
};

struct DeliveryStateInfo {
  static std::string_view rawValue(DeliveryState state);
  static std::optional<DeliveryState> fromRawValue(std::string_view text);
  static std::string_view title(DeliveryState state);
};

// One question of a multi-question request (Codex Desktop questions).
struct InteractionQuestion {
  std::string id;
  std::string header;
  std::string question;
  std::vector<std::string> options;
  bool multiSelect = false;
  bool allowsOther = true;
  bool isSecret = false;
  std::vector<std::string> selectedOptions;  // in the order chosen
  std::string customResponse;

  friend bool operator==(const InteractionQuestion&, const InteractionQuestion&) = default;
};

// The question, approval or plan a card shows.
struct CardInteraction {
  InteractionKind kind = InteractionKind::Question;
  std::string title;
  std::string prompt;
  std::vector<std::string> options;  // fixed choices of an approval
  std::optional<std::string> selectedOption;
  std::optional<std::string> customResponse;
  DeliveryState delivery = DeliveryState::Idle;
  // Without a request identifier the island cannot answer it.
  std::optional<std::string> requestID;
  std::vector<InteractionQuestion> questions;

  friend bool operator==(const CardInteraction&, const CardInteraction&) = default;
};

// A tool row of a card.
struct ToolActivity {
  Uuid id;
  std::string name;
  std::string status;
  std::string detail;

  friend bool operator==(const ToolActivity&, const ToolActivity&) = default;
};

// A sub-agent row of a card.
struct CardAgent {
  Uuid id;
  std::string name;
  TaskStatus status = TaskStatus::Idle;
  std::string task;

  friend bool operator==(const CardAgent&, const CardAgent&) = default;
};

// The card.
struct TaskCard {
  std::string project;
  std::string title;
  std::string source;
  std::string model;
  std::string thinking;
  std::string elapsed;
  TaskStatus status = TaskStatus::Idle;
  double progress = 0;  // 0 to 1
  std::vector<ToolActivity> toolActivities;
  std::vector<CardAgent> agents;
  std::optional<CardInteraction> interaction;
  std::optional<std::string> failureReason;
  bool isPinned = false;
  bool simulated = false;  // true only for the built-in demo task

  friend bool operator==(const TaskCard&, const TaskCard&) = default;
};

}  // namespace velmoran::state
