#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::state {

// One row of the settings page's offline tool list.
struct DemoToolCatalogEntry {
  std::string name;  // also the row's identity
  bool supportsSimulation = false;
  bool isConnected = false;

  friend bool operator==(const DemoToolCatalogEntry&, const DemoToolCatalogEntry&) = default;
};

// The fixed list of coding tools the settings page can pretend to connect for
// an offline demonstration. Nothing is scanned, installed or connected: the
// names are labels only. Names compare exactly (case matters). Pure; any thread.
struct DemoToolCatalog {
  static constexpr std::array<std::string_view, 32> kNames = {
      "Codex", "Zcode", "Gemini", "Antigravity",
      "Cursor", "Trae", "Devin", "Droid",
      "Qoder", "Qoder CN", "Qoder Work", "Qwen Work",
      "Qwen", "Grok Build", "GitHub Copilot CLI", "VS Code Agent",
      "CodeBuddy", "WorkBuddy", "Kiro CLI", "Kimi",
      "Kimi Code", "DeepSeek Harness", "Mistral Vibe", "Hermes",
      "Amp", "Pi", "Oh My Pi", "Custom",
      "Grok Bot", "OpenCode", "MiMo Code", "豆包",
  };
  // What the "常用工具" button connects; all of them are connectable.
  static constexpr std::array<std::string_view, 4> kCommonNames = {"Codex", "Gemini", "Cursor", "WorkBuddy"};
  // The tools whose row has a switch; the others show "未接入".
  static constexpr std::array<std::string_view, 13> kConnectableNames = {
      "Codex", "Gemini", "Antigravity", "Cursor", "WorkBuddy",
      "CodeBuddy", "Grok Build", "GitHub Copilot CLI", "OpenCode", "MiMo Code",
      "Kiro CLI", "DeepSeek Harness", "豆包",
  };

  static bool isConnectable(std::string_view name);
  static std::set<std::string> commonNameSet();
  static std::set<std::string> connectableNameSet();
  // One row per catalog name, in catalog order; connected names outside the
  // catalog get no row.
  static std::vector<DemoToolCatalogEntry> entries(const std::set<std::string>& connected);
  // `connected` with a connectable `name` added or removed; any other name
  // leaves the set as it is.
  static std::set<std::string> toggled(std::string_view name, std::set<std::string> connected, bool enabled);
};

}  // namespace velmoran::state
