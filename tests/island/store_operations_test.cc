// The forwarding of store operations the state object gains with other work.
#include <gtest/gtest.h>

#include "island/island_test_support.h"
#include "island/store_operations.h"
#include "state/prototype_store.h"
#include "support/manual_scheduler.h"

namespace velmoran::island {
namespace {

using ledger::AgentSessionState;

// A store that already has the jump request.
struct JumpingStore {
  // Holds one entry for each call, in call order: the session's id, or nullopt when the jump named
  // no session.
  std::vector<std::optional<std::string>> jumps;
  void requestJump(const std::optional<ledger::AgentSession>& session) {
    jumps.push_back(session ? std::optional(session->id()) : std::nullopt);
  }
};

// JumpingStore has its own requestJump, so the forwarder hands both calls to it. The empty request
// must arrive as nullopt, not be dropped or filled in.
TEST(StoreOperationsTest, AJumpGoesToTheStoresOperationWhenItHasOne) {
  JumpingStore store;
  StoreOperations::requestJump(store, island_test_support::session("codex", "a", AgentSessionState::Working, "t"));
  StoreOperations::requestJump(store, std::nullopt);
  EXPECT_EQ(store.jumps, (std::vector<std::optional<std::string>>{"codex:a", std::nullopt}));
}

// PrototypeStore takes the other route, where a jump ends in onJumpToLiveSession. The callback
// stays silent until live sessions are restored.
TEST(StoreOperationsTest, UntilThenALiveJumpReachesTheApplicationsCallback) {
  testing::ManualScheduler scheduler{Instant::fromMillis(1'740'816'930'250)};
  state::MemoryUserDefaults defaults;
  state::PrototypeStore store{scheduler, defaults};
  std::vector<std::string> jumps;
  store.onJumpToLiveSession = [&](const ledger::AgentSession& session) { jumps.push_back(session.id()); };
  const auto a = island_test_support::session("codex", "a", AgentSessionState::Working, "t");
  const auto b = island_test_support::session("codex", "b", AgentSessionState::Working, "t");
  StoreOperations::requestJump(store, a);
  EXPECT_TRUE(jumps.empty()) << "demo mode jumps nowhere";
  store.restoreLiveSessions({a, b});
  // The selection supplies the target for the later jump without a session. Jumping to b first
  // does not replace it, so the ids arrive as codex:b, then codex:a.
  store.selectLiveSession("codex:a");
  StoreOperations::requestJump(store, b);
  StoreOperations::requestJump(store, std::nullopt);
  EXPECT_EQ(jumps, (std::vector<std::string>{"codex:b", "codex:a"}));
}

}  // namespace
}  // namespace velmoran::island
