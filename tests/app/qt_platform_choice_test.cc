// The Qt platform chosen from a session's environment.
#include "platform/gui/qt_platform_choice.h"

#include <gtest/gtest.h>

#include <map>

namespace velmoran {
namespace {

// Each row gives an environment and whether the Wayland plugin is there, then the expected
// decision. The reason is matched by substring, so its wording may change around the quoted part.
TEST(QtPlatformChoiceTest, RunsOnX11WhereverThereIsAnXDisplayUnlessTheUserChose) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    bool waylandPlugin;
    bool noDesktop;
    // Empty in two kinds of row: where the user's own QT_QPA_PLATFORM stands, and where noDesktop
    // is true.
    std::string platform;
    std::string reasonHas;
  };
  const Case cases[] = {
      {"x11 session", {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, true, false, "xcb", "X11 (xcb) on :0"},
      {"wayland session with XWayland",
       {{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}},
       true, false, "xcb", "through XWayland"},
      {"wayland session type alone", {{"DISPLAY", ":1"}, {"XDG_SESSION_TYPE", "wayland"}}, false, false, "xcb",
       "through XWayland"},
      {"user's choice kept", {{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":0"}}, true, false, "",
       "as QT_QPA_PLATFORM asks"},
      {"empty choice is none", {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ":0"}}, true, false, "xcb", "on :0"},
      {"wayland without XWayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, true, false, "wayland", "cannot place"},
      {"wayland without XWayland or plugin", {{"WAYLAND_DISPLAY", "wayland-0"}}, false, true, "",
       "needs an X display (XWayland) or Qt's Wayland plugin"},
      {"no display at all", {{"XDG_SESSION_TYPE", "tty"}}, true, true, "", "needs a desktop session"},
      {"empty display is none", {{"DISPLAY", ""}}, true, true, "", "hook modes"},
  };
  for (const Case& c : cases) {
    // All rows share the expectations below, so the trace is what names the failing one.
    SCOPED_TRACE(c.name);
    const auto choice = QtPlatformChoice::decide(
        [&](const char* name) -> std::optional<std::string> {
          const auto found = c.environment.find(name);
          // An empty value is handed over as nullopt, the same as a missing one. With DISPLAY set
          // to "" the lookup reports no display, so that row expects noDesktop; with
          // QT_QPA_PLATFORM set to "" it reports no choice, so xcb is expected.
          if (found == c.environment.end() || found->second.empty()) return std::nullopt;
          return found->second;
        },
        c.waylandPlugin);
    EXPECT_EQ(choice.noDesktop, c.noDesktop);
    EXPECT_EQ(choice.platform, c.platform);
    EXPECT_NE(choice.reason.find(c.reasonHas), std::string::npos) << choice.reason;
    EXPECT_EQ(choice.reason.find('\n'), std::string::npos) << "one line";
  }
}

}  // namespace
}  // namespace velmoran
