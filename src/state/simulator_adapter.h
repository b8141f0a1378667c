#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "state/task_card.h"

namespace velmoran::state {

// The five demo scenarios the user can start from the demo control bar.
enum class SimulationScenario { Idle, Normal, Question, Approval, Failure };

struct SimulationScenarioInfo {
  static constexpr std::array<SimulationScenario, 5> kAllCases = {
      SimulationScenario::Idle, SimulationScenario::Normal, SimulationScenario::Question,
      SimulationScenario::Approval, SimulationScenario::Failure};
  // The shown name, which is also the raw value and the id ("正常完成").
  static std::string_view rawValue(SimulationScenario scenario);
  // Exact match of one of the five texts; none otherwise.
  static std::optional<SimulationScenario> fromRawValue(std::string_view text);
};

// A source of the demo card. Pure operations on the card they are given.
class ProviderAdapter {
 public:
  virtual ~ProviderAdapter() = default;
  virtual const std::string& providerName() const = 0;
  virtual TaskCard makeInitialTask() const = 0;
  // One playback step.
  virtual void advance(TaskCard& task) const = 0;
  virtual void setScenario(SimulationScenario scenario, TaskCard& task) const = 0;
};

// The built-in simulator behind the demo card. A value; any thread.
class SimulatorAdapter final : public ProviderAdapter {
 public:
  SimulatorAdapter() = default;

  const std::string& providerName() const override { return providerName_; }
  TaskCard makeInitialTask() const override;
  void advance(TaskCard& task) const override;
  void setScenario(SimulationScenario scenario, TaskCard& task) const override;

  // The build command the demo pretends to run.
  static constexpr std::string_view kDemoBuildCommand = "cmake --build build --target velmoran";

 private:
  std::string providerName_ = "Codex（模拟）";
};

}  // namespace velmoran::state
