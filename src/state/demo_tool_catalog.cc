/*
 * Answers questions about the fixed name lists of the offline tool catalog and builds the settings
 * rows from them; the caller owns the set of connected names, which toggled takes by value and
 * returns changed.
 */
#include "state/demo_tool_catalog.h"

#include <algorithm>

namespace velmoran::state {

bool DemoToolCatalog::isConnectable(std::string_view name) {
  return std::find(kConnectableNames.begin(), kConnectableNames.end(), name) != kConnectableNames.end();
}

std::set<std::string> DemoToolCatalog::commonNameSet() { return {kCommonNames.begin(), kCommonNames.end()}; }

std::set<std::string> DemoToolCatalog::connectableNameSet() {
  return {kConnectableNames.begin(), kConnectableNames.end()};
}

std::vector<DemoToolCatalogEntry> DemoToolCatalog::entries(const std::set<std::string>& connected) {
  std::vector<DemoToolCatalogEntry> rows;
  rows.reserve(kNames.size());
  for (const std::string_view name : kNames) {
    std::string text(name);
    // Looked up before text is moved into the row, since the moved-from string could no longer be
    // searched for.
    const bool isConnected = connected.contains(text);
    rows.push_back({std::move(text), isConnectable(name), isConnected});
  }
  return rows;
}

std::set<std::string> DemoToolCatalog::toggled(std::string_view name, std::set<std::string> connected, bool enabled) {
  if (!isConnectable(name)) return connected;
  if (enabled) {
    connected.emplace(name);
  } else {
    connected.erase(std::string(name));
  }
  return connected;
}

}  // namespace velmoran::state
