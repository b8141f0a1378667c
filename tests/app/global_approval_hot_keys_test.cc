/*
 * Checks that a pair of global keys, y to allow and n to deny, runs the actions given to enable. A
 * fake grabber replaces the desktop: a test may make it refuse a letter or the handler, then
 * enables the keys, sends presses and reads what stays grabbed. A failed enable must leave nothing
 * grabbed.
 */
#include "app/global_approval_hot_keys.h"

#include <gtest/gtest.h>

#include "support/fake_desktop_services.h"

namespace velmoran::app {
namespace {

using fake_desktop_services::FakeGlobalKeyGrabber;

TEST(GlobalApprovalHotKeysTest, EnableTwiceKeepsOnePairWithTheSecondActions) {
  FakeGlobalKeyGrabber grabber;
  GlobalApprovalHotKeys keys(grabber);
  std::vector<std::string> calls;
  ASSERT_TRUE(keys.enable([&](auto) { calls.push_back("allow1"); }, [&](auto) { calls.push_back("deny1"); }).ok());
  // Each action hears when its key went down, not when it runs.
  const auto at = [&](const char* name) {
    // The name is captured by copy because this lambda outlives the call to at that made it.
    return [&calls, name](std::chrono::milliseconds pressedAt) {
      calls.push_back(name + std::string("@") + std::to_string(pressedAt.count()));
    };
  };
  ASSERT_TRUE(keys.enable(at("allow2"), at("deny2")).ok());
  EXPECT_EQ(grabber.grabbed, (std::map<int, char>{{1, 'y'}, {2, 'n'}}));
  EXPECT_EQ(grabber.installCalls, 1);
  grabber.press('y', std::chrono::milliseconds(1200));
  // 900 comes after 1200 on purpose: each action gets its own press time, whatever the order.
  grabber.press('n', std::chrono::milliseconds(900));
  EXPECT_EQ(calls, (std::vector<std::string>{"allow2@1200", "deny2@900"}));

  keys.disable();
  EXPECT_TRUE(grabber.grabbed.empty());
  grabber.press('y');
  EXPECT_EQ(calls.size(), 2u);
}

TEST(GlobalApprovalHotKeysTest, ATakenDenyKeyReleasesTheAllowKey) {
  FakeGlobalKeyGrabber grabber;
  grabber.takenLetter = 'n';
  GlobalApprovalHotKeys keys(grabber);
  auto enabled = keys.enable([](auto) {}, [](auto) {});
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error().description(), "Could not register the global shortcut (10).");
  // Only n is refused, so a y left here would be half a pair.
  EXPECT_TRUE(grabber.grabbed.empty());
  EXPECT_FALSE(keys.isEnabled());
}

TEST(GlobalApprovalHotKeysTest, FailingHandlerGrabsNothing) {
  FakeGlobalKeyGrabber grabber;
  grabber.installStatus = 2;
  GlobalApprovalHotKeys keys(grabber);
  auto enabled = keys.enable([](auto) {}, [](auto) {});
  ASSERT_FALSE(enabled.ok());
  // The 2 is the installStatus set above, carried into the message.
  EXPECT_EQ(enabled.error().description(), "Could not install the global shortcut handler (2).");
  EXPECT_TRUE(grabber.grabbed.empty());
}

TEST(GlobalApprovalHotKeysTest, AnActionMayDisableTheKeysItCameFrom) {
  FakeGlobalKeyGrabber grabber;
  GlobalApprovalHotKeys keys(grabber);
  int allowed = 0;
  // The action calls disable while it is itself still running, so releasing the keys must not
  // break the call in progress.
  ASSERT_TRUE(keys.enable([&](auto) { ++allowed; keys.disable(); }, [](auto) {}).ok());
  grabber.press('y');
  EXPECT_EQ(allowed, 1);
  EXPECT_FALSE(keys.isEnabled());
}

}  // namespace
}  // namespace velmoran::app
