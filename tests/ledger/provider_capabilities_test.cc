/*
 * Pins the provider capability table: lookup by identifier gives the row of a known provider and
 * nothing otherwise, and only one row allows approvals.
 */
#include "ledger/provider_capabilities.h"

#include <gtest/gtest.h>

namespace velmoran::ledger {
namespace {

TEST(ProviderCapabilitiesTest, LooksUpRowsByExactIdentifier) {
  EXPECT_EQ(ProviderCapabilities::forProvider("codex"), ProviderCapabilities::codex);
  EXPECT_EQ(ProviderCapabilities::forProvider("workbuddy"), ProviderCapabilities::workbuddy);
  EXPECT_EQ(ProviderCapabilities::forProvider("antigravity"), ProviderCapabilities::antigravity);
  // The row is spelled out by position, so adding or reordering fields in ProviderCapabilities
  // changes what these flags stand for.
  EXPECT_EQ(ProviderCapabilities::forProvider("deepseek"),
            (ProviderCapabilities{"deepseek", true, true, false, false, false, false, false, false}));
  EXPECT_FALSE(ProviderCapabilities::forProvider("Codex").has_value());
  EXPECT_FALSE(ProviderCapabilities::forProvider("").has_value());
}

TEST(ProviderCapabilitiesTest, OnlyCodexApprovalsAreAnsweredFromTheIsland) {
  for (const auto* row : {&ProviderCapabilities::codex, &ProviderCapabilities::workbuddy,
                          &ProviderCapabilities::antigravity, &ProviderCapabilities::deepseek}) {
    SCOPED_TRACE(std::string(row->provider));
    // Comparing two booleans checks both directions: codex has to allow approvals and the other
    // three must not.
    EXPECT_EQ(row->approvals, row->provider == "codex");
  }
  EXPECT_TRUE(ProviderCapabilities::workbuddy.modelQuestions);
  EXPECT_TRUE(ProviderCapabilities::codex.quotaRead);
}

}  // namespace
}  // namespace velmoran::ledger
