#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::state {

// Which form of the island shows: the pill, or the cards.
enum class IslandForm { Collapsed, Expanded };

// What the island shows as an approval shortcut is pressed, as its view
// reports it.
struct IslandView {
  // The demo card's entry in the lists below.
  static constexpr std::string_view kDemoCard = "";
  IslandForm form = IslandForm::Collapsed;
  // Expanded: the cards whose approval choices ("允许一次", "拒绝一次") lie
  // whole inside the island's visible area, by session ("provider:sessionID").
  std::vector<std::string> choicesShown = {};
  // Expanded: the card the user clicked in since the island expanded.
  std::optional<std::string> picked = std::nullopt;
};

}  // namespace velmoran::state
