#include "platform/gui/xcb_global_key_grabber.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/global_approval_hot_keys.h"
#include "app_test_support.h"
#include "support/desktop_session.h"

namespace velmoran {
namespace {

using app_test_support::runEventsUntil;
using desktop_session::Child;
using desktop_session::PrivateDesktop;

class XcbGlobalKeyGrabberTest : public ::testing::Test {
 protected:
  XcbGlobalKeyGrabberTest() : desktop({false, true, false}) { app_test_support::qtApplication(); }
  void SetUp() override {
    ASSERT_TRUE(desktop.ok()) << desktop.error;
    const char* previous = std::getenv("DISPLAY");
    savedDisplay = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("DISPLAY", desktop.display.c_str(), 1);
  }
  void TearDown() override {
    if (savedDisplay) {
      ::setenv("DISPLAY", savedDisplay->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  // Types keys on the test's display as a user would.
  int xdotool(std::vector<std::string> keys) {
    std::vector<std::string> argv{"xdotool", "key", "--clearmodifiers"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    Child child(argv, desktop.environment());
    return child.wait(std::chrono::seconds(10));
  }

  PrivateDesktop desktop;
  std::optional<std::string> savedDisplay;
};

TEST_F(XcbGlobalKeyGrabberTest, CtrlAltYAndNReachTheActionsAlsoWithNumLock) {
  XcbGlobalKeyGrabber grabber(nullptr);
  app::GlobalApprovalHotKeys keys(grabber);
  std::vector<std::string> calls;
  ASSERT_TRUE(keys.enable([&] { calls.push_back("allow"); }, [&] { calls.push_back("deny"); }).ok());

  ASSERT_EQ(xdotool({"ctrl+alt+y"}), 0);
  ASSERT_TRUE(runEventsUntil([&] { return calls.size() == 1; }));
  ASSERT_EQ(xdotool({"Num_Lock", "ctrl+alt+n", "Num_Lock"}), 0);
  ASSERT_TRUE(runEventsUntil([&] { return calls.size() == 2; }));
  EXPECT_EQ(calls, (std::vector<std::string>{"allow", "deny"}));

  keys.disable();
  ASSERT_EQ(xdotool({"ctrl+alt+y"}), 0);
  // Re-enabling and pressing N proves the event queue moved past the Y press.
  ASSERT_TRUE(keys.enable([&] { calls.push_back("allow"); }, [&] { calls.push_back("deny"); }).ok());
  ASSERT_EQ(xdotool({"ctrl+alt+n"}), 0);
  ASSERT_TRUE(runEventsUntil([&] { return calls.size() == 3; }));
  EXPECT_EQ(calls.back(), "deny");
}

TEST_F(XcbGlobalKeyGrabberTest, AKeyAnotherClientHoldsIsAnErrorValue) {
  XcbGlobalKeyGrabber other(nullptr);
  ASSERT_TRUE(other.installHandler([](int) {}).ok());
  ASSERT_TRUE(other.grab(7, 'n').ok());

  XcbGlobalKeyGrabber grabber(nullptr);
  app::GlobalApprovalHotKeys keys(grabber);
  auto enabled = keys.enable([] {}, [] {});
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error().code, GlobalHotKeyError::Code::Register);
  EXPECT_EQ(enabled.error().description(), "Could not register the global shortcut (10).");  // BadAccess
  // The allow key was released again: the other client can take it.
  EXPECT_TRUE(other.grab(8, 'y').ok());
}

TEST(XcbGlobalKeyGrabberWithoutX11Test, ReportsUnavailable) {
  app_test_support::qtApplication();
  const char* previous = std::getenv("DISPLAY");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::unsetenv("DISPLAY");
  XcbGlobalKeyGrabber grabber(nullptr);
  auto installed = grabber.installHandler([](int) {});
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().code, GlobalHotKeyError::Code::Unavailable);
}

}  // namespace
}  // namespace velmoran
