/*
 * Checks the static list of demo tools and the set operations over it. The common names lie within
 * the connectable ones and those within the catalog, while entries and toggled both work from a
 * set of connected names that the caller passes in.
 */
#include "state/demo_tool_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmoran::state {
namespace {

using Names = std::set<std::string>;

TEST(DemoToolCatalogTest, TheListsNestAsTheSettingsPageExpects) {
  const Names all(DemoToolCatalog::kNames.begin(), DemoToolCatalog::kNames.end());
  EXPECT_EQ(all.size(), 32u);  // no name twice
  EXPECT_EQ(DemoToolCatalog::kNames.front(), "Codex");
  EXPECT_EQ(DemoToolCatalog::kNames.back(), "豆包");
  EXPECT_EQ(DemoToolCatalog::connectableNameSet().size(), 13u);
  for (const auto& name : DemoToolCatalog::connectableNameSet()) EXPECT_TRUE(all.contains(name)) << name;
  for (const auto& name : DemoToolCatalog::commonNameSet()) EXPECT_TRUE(DemoToolCatalog::isConnectable(name)) << name;
}

TEST(DemoToolCatalogTest, EntriesFollowTheCatalogOrder) {
  // Each row's flags are simulation support and whether the name was passed in as connected. Made
  // Up matches no catalog name, so it is dropped instead of adding a 33rd row.
  const auto rows = DemoToolCatalog::entries({"Codex", "Gemini", "Made Up"});
  ASSERT_EQ(rows.size(), 32u);  // a connected name outside the catalog gets no row
  EXPECT_EQ(rows[0], (DemoToolCatalogEntry{"Codex", true, true}));
  EXPECT_EQ(rows[1], (DemoToolCatalogEntry{"Zcode", false, false}));
  EXPECT_EQ(rows[2], (DemoToolCatalogEntry{"Gemini", true, true}));
  EXPECT_EQ(rows[31], (DemoToolCatalogEntry{"豆包", true, false}));
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& row) { return row.supportsSimulation; }), 13);
}

// The result is a set of its own, and names outside the catalog are left in it: Made Up stays when
// Gemini joins. A tool that is not connectable gives back the same names.
TEST(DemoToolCatalogTest, OnlyConnectableNamesToggle) {
  const struct {
    const char* name;
    std::string tool;
    Names connected;
    bool enabled;
    Names want;
  } kCases[] = {
      {"connect", "Cursor", {"Codex"}, true, {"Codex", "Cursor"}},
      {"disconnect", "Cursor", {"Codex", "Cursor"}, false, {"Codex"}},
      {"connect twice", "Codex", {"Codex"}, true, {"Codex"}},
      {"disconnect an absent one", "Cursor", {"Codex"}, false, {"Codex"}},
      {"not connectable", "Trae", {"Codex"}, true, {"Codex"}},
      {"letter case matters", "cursor", {"Codex"}, true, {"Codex"}},
      {"a foreign name stays", "Gemini", {"Made Up"}, true, {"Made Up", "Gemini"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DemoToolCatalog::toggled(c.tool, c.connected, c.enabled), c.want);
  }
}

}  // namespace
}  // namespace velmoran::state
