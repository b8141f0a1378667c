// The island's promises under the window managers its users run, each on a
// private 1920 x 1080 X display beside a maximised window of another
// program that takes typed keys, as a terminal does: the pill floats at the
// top centre above that window, undecorated, on every desktop, out of the
// task list and taking no room from it; the pointer on it expands the island
// without taking the keyboard; an answer typed into the island's field
// lands there and nowhere else, and the keyboard goes back afterwards; a
// window manager that dies in the middle of a collapse leaves the pill
// showing; a client that unmaps the pill at every map meets a lessening
// pace, and one that raises its own window over the pill at every raise as
// well. Read from the X server and the accessibility tree.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/island_panels.h"
#include "app/island_window_manager_fixture.h"
#include "app/settings_app_fixture.h"
#include "app/x_window_stack.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_process::waitUntil;
using namespace settings_app_fixture;
using namespace island_window_manager_fixture;

const QRect kPill(820, 0, 280, 36);

// Another client that fights the application over the pill, on a
// connection of its own: it unmaps the pill each time it is mapped, or
// raises a window of its own over the pill's place each time the pill is
// raised: an override-redirect frame holding a client, as i3 and icewm make
// them, which it restacks without asking any window manager. Counts the
// pill's maps or restacks meanwhile.
class PillFighter {
 public:
  enum class Move { Unmap, Cover };
  static constexpr const char* kCoverTitle = "Velmoran-test-cover";

  PillFighter(const std::string& display, std::uint32_t pill, Move move)
      : connection_(xcb_connect(display.c_str(), nullptr)), pill_(pill), move_(move) {
    if (xcb_connection_has_error(connection_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    // The pill is a child of the root: its maps and restacks come from there.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, screen->root, XCB_CW_EVENT_MASK, &mask);
    if (move == Move::Cover) {
      cover_ = xcb_generate_id(connection_);
      const std::uint32_t values[] = {screen->black_pixel, 1};
      xcb_create_window(connection_, XCB_COPY_FROM_PARENT, cover_, screen->root, 760, 0, 400, 120, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
      const xcb_window_t client = xcb_generate_id(connection_);
      xcb_create_window(connection_, XCB_COPY_FROM_PARENT, client, cover_, 0, 0, 400, 120, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
      const std::string title = kCoverTitle;
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, client, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(title.size()), title.data());
      constexpr char kClass[] = "cover\0Cover";
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, client, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          sizeof kClass, kClass);
      // Normal state, as a window manager marks the clients it handles.
      const xcb_atom_t state = atom(connection_, "WM_STATE");
      const std::uint32_t normal[] = {1, XCB_NONE};
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, client, state, state, 32, 2, normal);
      xcb_map_window(connection_, client);
      xcb_map_window(connection_, cover_);
    }
    x_window_stack::detail::deliver(connection_);
  }
  ~PillFighter() { xcb_disconnect(connection_); }
  PillFighter(const PillFighter&) = delete;
  PillFighter& operator=(const PillFighter&) = delete;

  // Fights for `length` from a first move of its own; how many times the
  // pill was mapped (Unmap) or restacked (Cover) meanwhile. Every move has
  // reached the server on return.
  int fight(std::chrono::milliseconds length) {
    int answered = 0;
    const auto end = std::chrono::steady_clock::now() + length;
    move();
    xcb_flush(connection_);
    while (std::chrono::steady_clock::now() < end && xcb_connection_has_error(connection_) == 0) {
      pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      ::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        const std::uint8_t type = event->response_type & 0x7F;
        const bool mapped = type == XCB_MAP_NOTIFY && reinterpret_cast<xcb_map_notify_event_t*>(event)->window == pill_;
        const bool restacked =
            type == XCB_CONFIGURE_NOTIFY && reinterpret_cast<xcb_configure_notify_event_t*>(event)->window == pill_;
        std::free(event);
        if ((move_ == Move::Unmap && mapped) || (move_ == Move::Cover && restacked)) {
          ++answered;
          move();
        }
      }
      xcb_flush(connection_);
    }
    x_window_stack::detail::deliver(connection_);
    return answered;
  }

 private:
  void move() {
    if (move_ == Move::Unmap) {
      xcb_unmap_window(connection_, pill_);
      return;
    }
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection_, cover_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  }

  xcb_connection_t* connection_;
  xcb_window_t pill_;
  Move move_;
  xcb_window_t cover_ = XCB_NONE;
};

class IslandOnWindowManagersTest : public IslandWindowManagerTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string windowManagerName() const override { return GetParam(); }

  // Whether the typing window keeps the top edge and width it had before
  // the application started: nothing of the top of the screen is kept for
  // the island. (A task bar at the bottom, as icewm's, may come late.)
  bool roomKept() const {
    const QRect now = shown(kTyping).value_or(x_window_stack::Shown{}).client;
    return now.top() == typingBox_.top() && now.left() == typingBox_.left() && now.width() == typingBox_.width();
  }

  // Whether, at the centre of the screen, only the typing window and the
  // application's show, above or below one another.
  bool centreOursAndTheTypingWindows() const {
    const auto shownNow = x_window_stack::shownWindows(desktop_->display);
    return std::all_of(shownNow.begin(), shownNow.end(), [&](const x_window_stack::Shown& window) {
      return !window.frame.contains(typingBox_.center()) || window.title == kTyping ||
             window.windowClass == "Velmoran";
    });
  }

  // The pill alone shows, whole, undecorated at the top centre, above the
  // typing window where that shows.
  bool pillAlone() const {
    const auto shownNow = x_window_stack::shownWindows(desktop_->display);
    const auto pill = x_window_stack::stackIndex(shownNow, kCompact);
    const auto island = x_window_stack::stackIndex(shownNow, kIsland);
    const auto typing = x_window_stack::stackIndex(shownNow, kTyping);
    if (!pill || island) return false;
    const auto& window = shownNow[*pill];
    const auto client = x_window_stack::clientTitled(desktop_->display, kCompact);
    return window.frame == kPill && window.client == kPill && client && client->opacity == 0xFFFFFFFF &&
           (!typing || *typing < *pill);
  }

  ::testing::AssertionResult showsPillAlone(const char* step) {
    if (waitUntil([&] { return pillAlone(); }, 15s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << step << ": the pill does not show alone:" << describeScreen();
  }

  // Whether the window manager lists `title`'s window among its clients, as
  // a task bar reads them.
  bool listed(const QString& title) const {
    const auto client = x_window_stack::clientTitled(desktop_->display, title);
    bool found = false;
    x_window_stack::detail::onDisplay(desktop_->display, [&](xcb_connection_t* connection, xcb_window_t root) {
      for (const std::uint32_t id : valuesOf(connection, root, "_NET_CLIENT_LIST")) found = found || (client && id == client->id);
    });
    return found;
  }

  std::optional<std::uint32_t> currentDesktop() const {
    std::optional<std::uint32_t> current;
    x_window_stack::detail::onDisplay(desktop_->display, [&](xcb_connection_t* connection, xcb_window_t root) {
      const auto values = valuesOf(connection, root, "_NET_CURRENT_DESKTOP");
      if (!values.empty()) current = values.front();
    });
    return current;
  }

  // Goes to the second desktop, or back to the first, as a pager or the
  // manager's own key does; true once the manager reports it.
  bool switchDesktop(std::uint32_t index) {
    if (isI3()) {
      desktop_session::outputOf({"i3-msg", "workspace", std::to_string(index + 1)}, environment_);
    } else {
      // Two desktops at least, whatever the manager starts with.
      desktop_session::outputOf({"wmctrl", "-n", "2"}, environment_);
      desktop_session::outputOf({"wmctrl", "-s", std::to_string(index)}, environment_);
    }
    return waitUntil([&] { return currentDesktop() == index; }, 15s);
  }

};

// The pill at the top centre above the user's maximised window, taking no
// room from it and out of the manager's client list; the pointer on it
// expands the island there without taking the keyboard, on the first desktop
// and on the second.
TEST_P(IslandOnWindowManagersTest, ThePillFloatsAtTheTopCentreOnEveryDesktopAndExpandsUnderThePointer) {
  clickAt(typingBox_.center());
  ASSERT_TRUE(waitUntil([&] { return typing_->focused(); })) << "the typing window never took the keyboard: " << typing_->focusReport() << describeScreen();
  startPastTheGuide();
  if (HasFatalFailure()) return;
  movePointer(typingBox_.center());
  ASSERT_TRUE(showsPillAlone("started"));
  EXPECT_FALSE(listed(kCompact));
  EXPECT_TRUE(roomKept()) << describeScreen();
  // The window brought forward again by its manager goes below the pill.
  clickAt(typingBox_.center());
  ASSERT_TRUE(showsPillAlone("the window clicked"));
  // Nothing of the manager's own start-up shows at the window's centre, to
  // come over it and take its clicks and keys.
  EXPECT_TRUE(centreOursAndTheTypingWindows()) << describeScreen();

  for (const std::uint32_t desktop : {0u, 1u}) {
    SCOPED_TRACE("desktop " + std::to_string(desktop));
    ASSERT_TRUE(switchDesktop(desktop)) << describeScreen();
    ASSERT_TRUE(showsPillAlone("on the desktop"));
    restOnThePill();
    ASSERT_TRUE(showsIslandAlone("the pointer on the pill"));
    EXPECT_FALSE(listed(kIsland));
    if (desktop == 0) {
      EXPECT_TRUE(typing_->focused()) << "the hover took the keyboard";
      EXPECT_TRUE(roomKept()) << describeScreen();
    }
    movePointer({100, 1000});
    ASSERT_TRUE(showsPillAlone("the pointer away"));
  }
}

// With the user's window focused, a click into the island's answer field
// gives the field the keyboard: what is typed lands there, none of it in
// the window. A click elsewhere in the island gives the keyboard back to the
// window, which the next keys reach.
TEST_P(IslandOnWindowManagersTest, AnAnswerTypedIntoTheIslandLandsInItsFieldAndTheKeyboardGoesBack) {
  startPastTheGuide();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(showsPillAlone("started"));
  clickAt(typingBox_.center());
  ASSERT_TRUE(waitUntil([&] { return typing_->focused(); })) << "the typing window never took the keyboard";
  ASSERT_TRUE(openDemoQuestion()) << describeScreen() << app_->log();
  ASSERT_TRUE(typing_->focused()) << "the island's menu kept the keyboard";

  ASSERT_TRUE(click(kIsland, QStringLiteral("text"), kField));
  ASSERT_TRUE(waitUntil([&] { return accessibility_->focused(kApplication, kIsland, QStringLiteral("text"), kField) == true; }))
      << "the field never took the keyboard";
  desktop_session::outputOf({"xdotool", "type", "--delay", "50", "ans0"}, environment_);
  EXPECT_TRUE(waitUntil([&] { return accessibility_->text(kApplication, kIsland, QStringLiteral("text"), kField) == QStringLiteral("ans0"); }))
      << "the field holds \""
      << accessibility_->text(kApplication, kIsland, QStringLiteral("text"), kField).value_or(QString()).toStdString()
      << "\"";
  EXPECT_EQ(typing_->typed(), "") << "typed into the window under the island";

  // The island's top edge: a place in it that takes no text.
  ASSERT_TRUE(showsWhole(kIsland, {960, 3}));
  clickAt({960, 3});
  ASSERT_TRUE(waitUntil([&] { return typing_->focused(); })) << "the keyboard never went back to the window";
  desktop_session::outputOf({"xdotool", "type", "z"}, environment_);
  EXPECT_TRUE(waitUntil([&] { return typing_->typed() == "z"; })) << "the window got \"" << typing_->typed() << "\"";
  EXPECT_EQ(accessibility_->text(kApplication, kIsland, QStringLiteral("text"), kField), QStringLiteral("ans0"));
}

// The window manager stopped while the island is open, the pointer gone so
// that the island collapses while no manager answers, then the manager
// killed and a new one started: the pill shows, and still expands.
TEST_P(IslandOnWindowManagersTest, ThePillShowsAfterTheWindowManagerDiesInTheMiddleOfACollapse) {
  startPastTheGuide();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(showsPillAlone("started"));
  restOnThePill();
  ASSERT_TRUE(showsIslandAlone("the pointer on the pill"));
  ASSERT_TRUE(desktop_->stopWindowManager()) << desktop_->error;
  movePointer({100, 1000});
  // The application has collapsed the island, as its accessibility tree
  // tells, whether or not a manager answered.
  EXPECT_TRUE(waitUntil([&] { return !accessibility_->shown(kApplication, kCompact).empty() && accessibility_->shown(kApplication, kIsland).empty(); }, 15s));
  ASSERT_TRUE(desktop_->replaceWindowManager()) << desktop_->error;
  EXPECT_TRUE(showsPillAlone("a new window manager"));
  restOnThePill();
  EXPECT_TRUE(showsIslandAlone("the pointer on the pill"));
}

std::string managerName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(Managers, IslandOnWindowManagersTest,
                         ::testing::Values("openbox", "i3", "kwin_x11", "xfwm4", "fluxbox", "icewm", "metacity"),
                         managerName);

// Another client that answers every map of the pill with an unmap, and then
// one that answers every raise of it with a raise of its own window over
// it: the application's repairs slow down to a few in all, the pill shows
// again at the top centre once the other client stops, within the slowest
// pace, and still expands under the pointer. An override-redirect window
// belongs to no desktop: mapped again, the pill shows on the second desktop
// as well.
class IslandFightTest : public IslandOnWindowManagersTest {
 protected:
  // The fight's length, and the slowest pace of the repairs with a margin
  // for a loaded machine.
  static constexpr auto kFight = 6s;
  static constexpr auto kSlowestRepair = 5s + 3s;
  // The repairs a fight of kFight meets: the free ones, then delays doubling
  // from 50 ms (14 in all), with room for the window manager's own
  // restacks. Without a pace they run at 65 to 764 a second.
  static constexpr int kMostRepairs = 30;

  // Starts the application, fights over its pill with `move` for kFight,
  // counts the pill's repairs and waits for it to show on top again.
  void fightOverThePill(PillFighter::Move move) {
    startPastTheGuide();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(showsPillAlone("before the fight"));
    const auto pill = x_window_stack::clientTitled(desktop_->display, kCompact);
    ASSERT_TRUE(pill.has_value());
    // The fighter's window stays until the test ends.
    fighter_ = std::make_unique<PillFighter>(desktop_->display, pill->id, move);
    const int repairs = fighter_->fight(kFight);
    RecordProperty("repairs", repairs);
    EXPECT_GT(repairs, app::RepairPace::kFreeRepairs) << "the pill was not repaired";
    EXPECT_LE(repairs, kMostRepairs) << repairs << " repairs in " << kFight.count() << " s";
    ASSERT_TRUE(waitUntil([&] { return pillOnTop(); }, kSlowestRepair)) << describeScreen();
  }

  // The pill alone, above the other client's window where that shows.
  bool pillOnTop() const {
    const auto shownNow = x_window_stack::shownWindows(desktop_->display);
    const auto pill = x_window_stack::stackIndex(shownNow, kCompact);
    const auto cover = x_window_stack::stackIndex(shownNow, QString::fromUtf8(PillFighter::kCoverTitle));
    return pillAlone() && pill && (!cover || *cover < *pill);
  }

  std::unique_ptr<PillFighter> fighter_;
};

TEST_P(IslandFightTest, AClientThatUnmapsThePillMeetsALesseningPaceAndThePillComesBack) {
  fightOverThePill(PillFighter::Move::Unmap);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(switchDesktop(1)) << describeScreen();
  ASSERT_TRUE(showsPillAlone("on the second desktop"));
  restOnThePill();
  EXPECT_TRUE(showsIslandAlone("the pointer on the pill"));
}

TEST_P(IslandFightTest, AClientThatCoversThePillMeetsALesseningPaceAndThePillComesBackOnTop) {
  fightOverThePill(PillFighter::Move::Cover);
  if (HasFatalFailure()) return;
  restOnThePill();
  EXPECT_TRUE(showsIslandAlone("the pointer on the pill"));
}

INSTANTIATE_TEST_SUITE_P(Managers, IslandFightTest, ::testing::Values("openbox", "fluxbox", "kwin_x11"), managerName);

}  // namespace
}  // namespace velmoran
