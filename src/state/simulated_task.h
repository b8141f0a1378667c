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
// persisted; built on the main thread by PrototypeStore and the simulator.

// Status of a card or of a sub-agent row.
enum class SimulationStatus { Idle, Working, Waiting, Completed, Failed, Cancelled };

// What a card's interaction asks for.
enum class InteractionKind { Question, Approval, Plan };

// How far the user's answer has travelled to the tool.
enum class DeliveryState { Idle, Submitted, Confirmed, Rejected, Expired, Unconfirmed };

struct SimulationStatusInfo {
  static constexpr std::array<SimulationStatus, 6> kAllCases = {
      SimulationStatus::Idle,      SimulationStatus::Working, SimulationStatus::Waiting,
      SimulationStatus::Completed, SimulationStatus::Failed,  SimulationStatus::Cancelled};
  // The raw value is the case name ("waiting"); it is also the status's id.
  static std::string_view rawValue(SimulationStatus status);
  static std::optional<SimulationStatus> fromRawValue(std::string_view text);
  static std::string_view title(SimulationStatus status);
  // Name of the symbol drawn for the status.
  static std::string_view symbol(SimulationStatus status);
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
struct SimulatedInteraction {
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

  friend bool operator==(const SimulatedInteraction&, const SimulatedInteraction&) = default;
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
struct SimulatedAgent {
  Uuid id;
  std::string name;
  SimulationStatus status = SimulationStatus::Idle;
  std::string task;

  friend bool operator==(const SimulatedAgent&, const SimulatedAgent&) = default;
};

// The card.
struct SimulatedTask {
  std::string project;
  std::string title;
  std::string source;
  std::string model;
  std::string thinking;
  std::string elapsed;
  SimulationStatus status = SimulationStatus::Idle;
  double progress = 0;  // 0 to 1
  std::vector<ToolActivity> toolActivities;
  std::vector<SimulatedAgent> agents;
  std::optional<SimulatedInteraction> interaction;
  std::optional<std::string> failureReason;
  bool isPinned = false;
  bool simulated = false;  // true only for the built-in demo task

  friend bool operator==(const SimulatedTask&, const SimulatedTask&) = default;
};

}  // namespace velmoran::state
