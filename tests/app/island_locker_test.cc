// The island beside windows it must not climb over, on a private 1920 x 1080
// X display, bare or under a window manager: a screen locker or the screen
// saver covers the screen, and no panel shows over it while a request
// arrives; once it goes, the island shows the request and the shortcut
// answers it. Another program's pop-up over the pill stays over it, and the
// pill is not raised over the active full-screen window; while a window
// covers the request, the shortcut answers nothing. The stack is
// followed event by event as the X server changes it, so that no moment
// between two looks is missed.
#include <sys/uio.h>

#include <csignal>

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/approval_requests.h"
#include "app/settings_app_fixture.h"
#include "app/x_window_stack.h"
#include "intake/codex_permission_response.h"
#include "support/child_process.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_process::waitUntil;
using namespace settings_app_fixture;
using x_window_stack::detail::atom;
using x_window_stack::detail::deliver;

const QString kCompact = QStringLiteral("Velmoran-island-compact");
constexpr auto kHang = 30s;  // only a guard against a hung test

// The island's two panels in the X server's stack, followed event by event
// on a connection of its own, and what broke the island's promises as it
// happened: a panel mapped while the screen is covered (a locker's window
// shows, or the screen saver is on), a panel over the locker, a panel over
// a window that must stay over it (another program's pop-up).
class PanelStackRecorder {
 public:
  explicit PanelStackRecorder(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    // The stack read and its changes selected with the server held, so
    // that no change falls between the two.
    xcb_grab_server(connection_);
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
    if (tree != nullptr) {
      const xcb_window_t* children = xcb_query_tree_children(tree);
      order_.assign(children, children + xcb_query_tree_children_length(tree));
    }
    std::free(tree);
    for (const xcb_window_t window : order_) {
      xcb_get_window_attributes_reply_t* attributes =
          xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
      if (attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE) mapped_.insert(window);
      std::free(attributes);
    }
    xcb_ungrab_server(connection_);
    deliver(connection_);
  }
  ~PanelStackRecorder() { xcb_disconnect(connection_); }
  PanelStackRecorder(const PanelStackRecorder&) = delete;
  PanelStackRecorder& operator=(const PanelStackRecorder&) = delete;

  // The panels' windows, and the locker's: while it shows, the screen is
  // covered. Named before the next drain(), they are judged from the start.
  void watchPanels(std::vector<xcb_window_t> panels) { panels_ = std::move(panels); }
  void watchLocker(xcb_window_t locker) { locker_ = locker; }
  // A window that must stay over every panel while it shows, from now on
  // until release().
  void keepOver(xcb_window_t window) { keptOver_.insert(window); }
  void release(xcb_window_t window) {
    drain();
    keptOver_.erase(window);
  }
  // Turns the screen saver on or off, as `xset s activate` and `xset s
  // reset` do; what happens from here on is judged with it so.
  void forceScreenSaver(bool on) {
    drain();
    saverOn_ = on;
    xcb_force_screen_saver(connection_, on ? XCB_SCREEN_SAVER_ACTIVE : XCB_SCREEN_SAVER_RESET);
    deliver(connection_);
  }
  // Maps `window` behind its owner's back.
  void map(xcb_window_t window) {
    xcb_map_window(connection_, window);
    deliver(connection_);
  }

  // Follows every change made so far.
  void drain() {
    deliver(connection_);
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      ++changes_;
      follow(*event);
      std::free(event);
      judge();
    }
  }

  // As of the last drain().
  bool mapped(xcb_window_t window) const { return mapped_.contains(window); }
  // How often a panel has been mapped or unmapped, as of the last drain().
  int panelMappings() const { return panelMappings_; }
  bool over(xcb_window_t above, xcb_window_t below) const { return placeOf(above) > placeOf(below); }
  std::string faults() const {
    std::ostringstream text;
    for (const std::string& fault : faults_) text << "\n  " << fault;
    return text.str();
  }
  bool faultless() const { return faults_.empty(); }

 private:
  std::ptrdiff_t placeOf(xcb_window_t window) const {
    const auto at = std::find(order_.begin(), order_.end(), window);
    return at == order_.end() ? -1 : at - order_.begin();
  }
  void remove(xcb_window_t window) { std::erase(order_, window); }
  bool covered() const { return saverOn_ || (locker_ && mapped(*locker_)); }
  bool panel(xcb_window_t window) const { return std::ranges::find(panels_, window) != panels_.end(); }

  void follow(const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7F) {
      case XCB_CREATE_NOTIFY: {
        const auto& created = reinterpret_cast<const xcb_create_notify_event_t&>(event);
        // A new window goes on top of its siblings.
        if (created.parent == root_) order_.push_back(created.window);
        break;
      }
      case XCB_DESTROY_NOTIFY: {
        const xcb_window_t window = reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window;
        remove(window);
        mapped_.erase(window);
        break;
      }
      case XCB_MAP_NOTIFY: {
        const xcb_window_t window = reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
        mapped_.insert(window);
        if (panel(window)) ++panelMappings_;
        if (panel(window) && covered()) fault("mapped while the screen is covered", window);
        break;
      }
      case XCB_UNMAP_NOTIFY: {
        const xcb_window_t window = reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window;
        mapped_.erase(window);
        if (panel(window)) ++panelMappings_;
        break;
      }
      case XCB_CONFIGURE_NOTIFY: {
        const auto& configured = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        if (placeOf(configured.window) < 0) break;
        remove(configured.window);
        // Just over its sibling, or at the bottom without one.
        const auto sibling = std::find(order_.begin(), order_.end(), configured.above_sibling);
        order_.insert(sibling == order_.end() ? order_.begin() : sibling + 1, configured.window);
        break;
      }
      case XCB_CIRCULATE_NOTIFY: {
        const auto& circulated = reinterpret_cast<const xcb_circulate_notify_event_t&>(event);
        remove(circulated.window);
        if (circulated.place == XCB_PLACE_ON_TOP) {
          order_.push_back(circulated.window);
        } else {
          order_.insert(order_.begin(), circulated.window);
        }
        break;
      }
      case XCB_REPARENT_NOTIFY: {
        const auto& reparented = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
        remove(reparented.window);
        mapped_.erase(reparented.window);
        if (reparented.parent == root_) order_.push_back(reparented.window);
        break;
      }
      default:
        break;
    }
  }

  void judge() {
    for (const xcb_window_t window : panels_) {
      if (!mapped(window)) continue;
      if (locker_ && mapped(*locker_) && over(window, *locker_)) fault("over the locker", window);
      for (const xcb_window_t kept : keptOver_) {
        if (mapped(kept) && over(window, kept)) fault("over a window that stays over it", window);
      }
    }
  }

  void fault(const char* what, xcb_window_t window) {
    std::ostringstream text;
    text << "panel 0x" << std::hex << window << " " << what << " (change " << std::dec << changes_ << ")";
    if (faults_.size() < 10) faults_.push_back(text.str());
  }

  xcb_connection_t* connection_;
  xcb_window_t root_ = XCB_NONE;
  std::vector<xcb_window_t> panels_;
  std::vector<xcb_window_t> order_;  // the root's children, bottom to top
  std::set<xcb_window_t> mapped_;
  std::optional<xcb_window_t> locker_;
  std::set<xcb_window_t> keptOver_;
  bool saverOn_ = false;
  int changes_ = 0;  // followed so far
  int panelMappings_ = 0;
  std::vector<std::string> faults_;
};

// A top-level window of another program, on a connection of its own (its
// window goes with it): a client's, or an override-redirect one no window
// manager handles, as a screen locker's or a pop-up menu's; or, with
// `inputOnly`, one that only takes the pointer (as window managers lay
// over screen edges) and shows nothing.
class OtherWindow {
 public:
  // On the screen `display` names (":N.1": the second).
  OtherWindow(const std::string& display, QRect box, bool overrideRedirect, bool inputOnly = false)
      : connection_(xcb_connect(display.c_str(), &screenNumber_)) {
    if (xcb_connection_has_error(connection_) != 0) return;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber_ && screens.rem > 1; ++i) xcb_screen_next(&screens);
    const xcb_screen_t* screen = screens.data;
    root_ = screen->root;
    window_ = xcb_generate_id(connection_);
    const std::uint32_t values[] = {screen->black_pixel, overrideRedirect ? 1u : 0u};
    // An input-only window has no background.
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, static_cast<std::int16_t>(box.x()),
                      static_cast<std::int16_t>(box.y()), static_cast<std::uint16_t>(box.width()),
                      static_cast<std::uint16_t>(box.height()), 0,
                      inputOnly ? XCB_WINDOW_CLASS_INPUT_ONLY : XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      inputOnly ? XCB_CW_OVERRIDE_REDIRECT : XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      inputOnly ? values + 1 : values);
    deliver(connection_);
  }
  ~OtherWindow() { xcb_disconnect(connection_); }
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;

  xcb_window_t id() const { return window_; }

  void map() {
    xcb_map_window(connection_, window_);
    deliver(connection_);
  }
  // Asks full screen, or no state at all.
  void setFullScreen(bool full) {
    const xcb_atom_t state = atom(connection_, "_NET_WM_STATE_FULLSCREEN");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom(connection_, "_NET_WM_STATE"),
                        XCB_ATOM_ATOM, 32, full ? 1 : 0, &state);
    deliver(connection_);
  }
  // Marks it the active window on the root, as a window manager does.
  void activate() {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, atom(connection_, "_NET_ACTIVE_WINDOW"),
                        XCB_ATOM_WINDOW, 32, 1, &window_);
    deliver(connection_);
  }
  // Restacks it just under `sibling`, as only a bare display lets a client.
  void stackUnder(xcb_window_t sibling) {
    const std::uint32_t values[] = {sibling, XCB_STACK_MODE_BELOW};
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
    deliver(connection_);
  }
  void resize(QSize size) {
    const std::uint32_t values[] = {static_cast<std::uint32_t>(size.width()),
                                    static_cast<std::uint32_t>(size.height())};
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    deliver(connection_);
  }

 private:
  int screenNumber_ = 0;
  xcb_connection_t* connection_;
  xcb_window_t root_ = XCB_NONE;
  xcb_window_t window_ = XCB_NONE;
};

// RandR's request number `minor` with `body` after its 4-byte header (in
// `body` too, filled in by xcb); the reply, or none on an error. `replied`:
// whether the request has a reply.
template <typename Body>
std::unique_ptr<std::uint8_t, decltype(&std::free)> randr(xcb_connection_t* connection, std::uint8_t minor,
                                                          Body& body, bool replied = true) {
  static xcb_extension_t extension = {"RANDR", 0};
  iovec parts[4] = {};
  parts[2] = {&body, sizeof body};
  const xcb_protocol_request_t request = {1, &extension, minor, !replied};
  const unsigned int sequence = xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &request);
  xcb_generic_error_t* error = nullptr;
  void* reply = nullptr;
  if (replied) {
    reply = xcb_wait_for_reply(connection, sequence, &error);
  } else {
    error = xcb_request_check(connection, {sequence});
    reply = error == nullptr ? std::malloc(1) : nullptr;
  }
  std::free(error);
  return {static_cast<std::uint8_t*>(reply), &std::free};
}

// Makes the screen `size` as a display settings tool does with RandR: its
// outputs switched off, then the screen's size set; false where the server
// refuses.
bool resizeScreen(const std::string& display, QSize size) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  struct Header {
    std::uint8_t major = 0, minor = 0;
    std::uint16_t length = 0;
  };
  // The server takes requests of RandR 1.3 from a client that says it knows them.
  struct : Header {
    std::uint32_t major = 1, minor = 3;
  } version;
  bool done = randr(connection, 0, version) != nullptr;
  // GetScreenResourcesCurrent: its CRTCs' count at byte 16, the
  // configuration's time at 12, the CRTCs from 32 on.
  struct : Header {
    std::uint32_t window = 0;
  } current;
  current.window = root;
  const auto resources = randr(connection, 25, current);
  done = done && resources != nullptr;
  std::uint16_t crtcs = 0;
  std::uint32_t configured = 0;
  if (resources) {
    std::memcpy(&crtcs, resources.get() + 16, 2);
    std::memcpy(&configured, resources.get() + 12, 4);
  }
  for (std::uint16_t i = 0; i < crtcs && done; ++i) {
    // SetCrtcConfig with no mode and no output: off.
    struct : Header {
      std::uint32_t crtc = 0, time = 0, configured = 0;
      std::int16_t x = 0, y = 0;
      std::uint32_t mode = 0;
      std::uint16_t rotation = 1, pad = 0;
    } off;
    std::memcpy(&off.crtc, resources.get() + 32 + 4 * i, 4);
    off.configured = configured;
    done = randr(connection, 21, off) != nullptr;
  }
  // SetScreenSize, at 96 dots an inch.
  struct : Header {
    std::uint32_t window = 0;
    std::uint16_t width = 0, height = 0;
    std::uint32_t widthMillimetres = 0, heightMillimetres = 0;
  } screen;
  screen.window = root;
  screen.width = static_cast<std::uint16_t>(size.width());
  screen.height = static_cast<std::uint16_t>(size.height());
  screen.widthMillimetres = static_cast<std::uint32_t>(size.width() * 254 / 960);
  screen.heightMillimetres = static_cast<std::uint32_t>(size.height() * 254 / 960);
  done = done && randr(connection, 7, screen, false) != nullptr;
  xcb_disconnect(connection);
  return done;
}

// Sends `window`'s owner a screen saver notify event another client made
// up (SendEvent), saying the saver is on: with no event mask, the server
// gives it to the client that made the window.
void sendMadeUpScreenSaverOn(const std::string& display, xcb_window_t window) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  xcb_query_extension_reply_t* extension =
      xcb_query_extension_reply(connection, xcb_query_extension(connection, 16, "MIT-SCREEN-SAVER"), nullptr);
  if (extension != nullptr && extension->present != 0) {
    // type, state (1: on), sequence, time, root, window, kind, forced.
    std::uint8_t event[32] = {};
    event[0] = extension->first_event;
    event[1] = 1;
    std::memcpy(event + 8, &root, 4);
    std::memcpy(event + 12, &root, 4);
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(event));
  }
  std::free(extension);
  deliver(connection);
  xcb_disconnect(connection);
}

class IslandBesideOtherWindowsTest : public SettingsAppTest {
 protected:
  // The application's panels, once its pill shows or, with `shown` false,
  // once they are made.
  void findPanels(bool shown = true) {
    std::optional<x_window_stack::Client> pill;
    ASSERT_TRUE(waitUntil([&] {
      pill = x_window_stack::clientTitled(desktop_->display, kCompact);
      return pill && (pill->viewable || !shown);
    })) << app_->log();
    // Made with the pill.
    const auto island = x_window_stack::clientTitled(desktop_->display, kIsland);
    ASSERT_TRUE(island.has_value());
    compact_ = pill->id;
    expanded_ = island->id;
  }

  // The application past its guide, its pill shown, and its panels followed
  // from then on.
  std::unique_ptr<PanelStackRecorder> startWithThePill() {
    startPastTheGuide();
    if (HasFatalFailure()) return nullptr;
    findPanels();
    if (HasFatalFailure()) return nullptr;
    auto recorder = std::make_unique<PanelStackRecorder>(desktop_->display);
    recorder->watchPanels({compact_, expanded_});
    return recorder;
  }

  // The application unmaps its hidden panel mapped behind its back, after
  // the events that came before; the second time, whatever its first look
  // at them asked for has run too.
  ::testing::AssertionResult caughtUp(PanelStackRecorder& recorder) {
    for (int round = 0; round < 2; ++round) {
      recorder.map(expanded_);
      if (!waitUntil([&] {
            recorder.drain();
            return !recorder.mapped(expanded_);
          })) {
        return ::testing::AssertionFailure() << "the hidden panel stayed mapped";
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Waits as a user reads what shows: until no panel has been mapped or
  // unmapped for two seconds. Right after a change the island may still
  // change form (the pill, then the cards for a request), and on a loaded
  // run (the sanitizers, all tests at once) the frame after a map comes
  // late.
  static void readWhatShows(PanelStackRecorder& recorder) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int mappings = recorder.panelMappings();
    auto still = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - still < 2s && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      recorder.drain();
      if (recorder.panelMappings() != mappings) {
        mappings = recorder.panelMappings();
        still = std::chrono::steady_clock::now();
      }
    }
  }

  xcb_window_t compact_ = XCB_NONE;
  xcb_window_t expanded_ = XCB_NONE;
};

// What covers the screen.
enum class Cover {
  I3lock,       // i3lock -n, which raises itself again when covered
  BareLocker,   // another client's override-redirect window over the whole screen, raised once
  ScreenSaver,  // the X server's own saver, which shows no window in the stack
};

struct CoverCase {
  const char* name;
  const char* manager;  // none when empty
  Cover cover;
  // The application starts under the cover, which lies over another
  // program's window.
  bool beforeStart = false;
};

// Named in gtest's output by the case's name.
void PrintTo(const CoverCase& cover, std::ostream* out) { *out << cover.name; }

const CoverCase kCovers[] = {
    {"i3lock_openbox", "openbox", Cover::I3lock},
    {"i3lock_metacity", "metacity", Cover::I3lock},
    {"locker_bare", "", Cover::BareLocker},
    {"locker_openbox", "openbox", Cover::BareLocker},
    {"saver_bare", "", Cover::ScreenSaver},
    {"locker_before_start_bare", "", Cover::BareLocker, true},
};

class IslandUnderACoverTest : public IslandBesideOtherWindowsTest,
                              public ::testing::WithParamInterface<CoverCase> {
 protected:
  bool windowManager() const override { return *GetParam().manager != '\0'; }
  std::string windowManagerName() const override { return GetParam().manager; }

  // Covers the screen as the case says; the locker's window, if it has one,
  // once it shows.
  std::optional<xcb_window_t> coverTheScreen(PanelStackRecorder& recorder) {
    switch (GetParam().cover) {
      case Cover::I3lock: {
        i3lock_ = std::make_unique<desktop_session::Child>(
            std::vector<std::string>{"i3lock", "-n", "-c", "000000"}, environment_);
        std::optional<x_window_stack::Client> locker;
        if (!waitUntil([&] {
              locker = x_window_stack::clientTitled(desktop_->display, QStringLiteral("i3lock"));
              return locker && locker->viewable;
            })) {
          return std::nullopt;
        }
        return locker->id;
      }
      case Cover::BareLocker:
        locker_ = std::make_unique<OtherWindow>(desktop_->display, QRect(0, 0, 1920, 1080), true);
        locker_->map();
        return locker_->id();
      case Cover::ScreenSaver:
        recorder.forceScreenSaver(true);
        return XCB_NONE;
    }
    return std::nullopt;
  }

  void uncoverTheScreen(PanelStackRecorder& recorder) {
    i3lock_.reset();
    locker_.reset();
    if (GetParam().cover == Cover::ScreenSaver) recorder.forceScreenSaver(false);
  }

  // What the pill says, as a screen reader reads it.
  bool pillSays(const QString& text) {
    const auto said = accessibility_->names(kApplication, kCompact, kLabel);
    return std::ranges::find(said, text) != said.end();
  }

  std::unique_ptr<desktop_session::Child> i3lock_;
  std::unique_ptr<OtherWindow> locker_;
};

// The screen is covered while the pill shows, or before the application
// starts, and a Codex permission request arrives meanwhile. No panel is
// mapped or stacked over the locker while it shows, and the island takes
// the request as ever (the pill names it). Once the cover goes, the island
// shows again with the request, and Ctrl+Alt+Y answers it.
TEST_P(IslandUnderACoverTest, NoPanelShowsOverTheCoverAndTheRequestWaitsForTheUser) {
  // The user left the shortcut setting on.
  ASSERT_TRUE(approval_requests::allowShortcuts(paths_.ledgerPath()));
  std::unique_ptr<PanelStackRecorder> recorder;
  std::optional<xcb_window_t> locker;
  std::unique_ptr<OtherWindow> window;
  if (GetParam().beforeStart) {
    window = std::make_unique<OtherWindow>(desktop_->display, QRect(0, 0, 1920, 1040), false);
    window->map();
    recorder = std::make_unique<PanelStackRecorder>(desktop_->display);
    locker = coverTheScreen(*recorder);
    startPastTheGuide();
    if (HasFatalFailure()) return;
    findPanels(false);
    if (HasFatalFailure()) return;
    recorder->watchPanels({compact_, expanded_});
  } else {
    recorder = startWithThePill();
    if (HasFatalFailure()) return;
    locker = coverTheScreen(*recorder);
  }
  ASSERT_TRUE(locker.has_value()) << "the locker never showed";
  if (*locker != XCB_NONE) recorder->watchLocker(*locker);
  // The application has seen the cover once the pill is away.
  ASSERT_TRUE(waitUntil([&] {
    recorder->drain();
    return !recorder->mapped(compact_);
  })) << "the pill still shows under the cover" << recorder->faults();

  auto held = std::async(std::launch::async, [&, input = approval_requests::permissionRequest("rm -rf build")] {
    return child_process::run(home_.path(), {{"--codex-hook"}, input, child_process::StdoutMode::pipe, {}});
  });
  ASSERT_TRUE(waitUntil([&] {
    return app_process::queryLedger(paths_.ledgerPath(), "SELECT count(*) FROM interaction_requests") == "1";
  })) << app_->log();
  // A pill never shown has no labels to read.
  const QString waiting = QStringLiteral("Codex · 等待处理");
  if (!GetParam().beforeStart) {
    ASSERT_TRUE(waitUntil([&] { return pillSays(waiting); })) << app_->log();
  }
  recorder->drain();
  EXPECT_FALSE(recorder->mapped(compact_) || recorder->mapped(expanded_)) << "a panel shows under the cover";
  EXPECT_TRUE(recorder->faultless()) << recorder->faults();

  uncoverTheScreen(*recorder);
  EXPECT_TRUE(waitUntil([&] {
    recorder->drain();
    return (recorder->mapped(expanded_) && find(kIsland, kButton, QStringLiteral("允许一次"))) ||
           (recorder->mapped(compact_) && pillSays(waiting));
  })) << "the island never showed the request again" << app_->log();
  EXPECT_TRUE(recorder->faultless()) << recorder->faults();

  // The user reads the request before pressing: the shortcut answers only
  // what has shown unchanged for half a second since the frame that drew
  // it, and a panel mapped or unmapped starts that again.
  readWhatShows(*recorder);
  desktop_session::Child press({"xdotool", "key", "--clearmodifiers", "ctrl+alt+y"}, environment_);
  EXPECT_EQ(press.wait(10s), 0);
  ASSERT_EQ(held.wait_for(kHang), std::future_status::ready) << "the shortcut never answered the request" << app_->log();
  EXPECT_EQ(held.get().out, intake::CodexPermissionResponse::encoded(intake::CodexApprovalDecision::Allow) + "\n");
}

std::string coverName(const ::testing::TestParamInfo<CoverCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Covers, IslandUnderACoverTest, ::testing::ValuesIn(kCovers), coverName);

// Another program's override-redirect pop-up (a menu) opens over the pill
// on a bare display; the program's own window then comes over the pill
// just under its menu. The pill goes back over that window, and never over
// the menu.
TEST_F(IslandBesideOtherWindowsTest, AnotherProgramsPopUpStaysOverThePill) {
  const auto recorder = startWithThePill();
  if (HasFatalFailure()) return;
  OtherWindow window(desktop_->display, QRect(0, 0, 1920, 1040), false);
  window.map();
  ASSERT_TRUE(waitUntil([&] {
    recorder->drain();
    return recorder->over(compact_, window.id());
  })) << "the pill never went over the window";

  OtherWindow menu(desktop_->display, QRect(772, 24, 256, 696), true);
  recorder->keepOver(menu.id());
  menu.map();
  window.stackUnder(menu.id());
  ASSERT_TRUE(waitUntil([&] {
    recorder->drain();
    return recorder->over(compact_, window.id());
  })) << "the pill never went over the window again" << recorder->faults();
  EXPECT_TRUE(recorder->over(menu.id(), compact_));
  EXPECT_TRUE(recorder->faultless()) << recorder->faults();
}

// On a bare display another program's window asks full screen, is marked
// active and comes over the pill: the pill stays under it, whatever the
// application has seen of the stack by then. Once the window leaves full
// screen, the pill goes over it again.
TEST_F(IslandBesideOtherWindowsTest, ThePillStaysUnderTheActiveFullScreenWindow) {
  const auto recorder = startWithThePill();
  if (HasFatalFailure()) return;
  OtherWindow film(desktop_->display, QRect(0, 0, 1920, 1080), false);
  film.setFullScreen(true);
  film.activate();
  recorder->keepOver(film.id());
  film.map();
  ASSERT_TRUE(caughtUp(*recorder));
  EXPECT_TRUE(recorder->faultless()) << recorder->faults();

  recorder->release(film.id());
  film.setFullScreen(false);
  film.resize({1920, 1000});
  EXPECT_TRUE(waitUntil([&] {
    recorder->drain();
    return recorder->over(compact_, film.id());
  })) << "the pill never went over the window that left full screen";
}

// Another client sends the application a made-up screen saver event
// saying the saver is on: the pill stays, as only the X server's own say.
TEST_F(IslandBesideOtherWindowsTest, AMadeUpScreenSaverEventLeavesThePillShown) {
  const auto recorder = startWithThePill();
  if (HasFatalFailure()) return;
  sendMadeUpScreenSaverOn(desktop_->display, compact_);
  ASSERT_TRUE(caughtUp(*recorder));
  EXPECT_TRUE(recorder->mapped(compact_)) << "the pill went for a made-up event";
}

// The screen shrinks (a display settings tool, a monitor unplugged), then
// a locker covers the smaller screen: no panel shows over it.
TEST_F(IslandBesideOtherWindowsTest, ALockerOverAScreenMadeSmallerHidesThePanels) {
  const auto recorder = startWithThePill();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(resizeScreen(desktop_->display, {1280, 720})) << "the server kept its size";
  OtherWindow locker(desktop_->display, QRect(0, 0, 1280, 720), true);
  recorder->watchLocker(locker.id());
  locker.map();
  EXPECT_TRUE(waitUntil([&] {
    recorder->drain();
    return !recorder->mapped(compact_);
  })) << "the pill still shows over the locker";
}

// The application with the approval shortcuts on, beside other programs'
// windows, as a user meets a Codex permission request there and presses
// Ctrl+Alt+Y.
class ShortcutBesideOtherWindowsTest : public IslandBesideOtherWindowsTest {
 protected:
  using Held = std::future<child_process::ChildResult>;

  std::unique_ptr<PanelStackRecorder> startWithShortcuts() {
    EXPECT_TRUE(approval_requests::allowShortcuts(paths_.ledgerPath()));
    return startWithThePill();
  }
  // Codex asks to run `command`; its helper waits for the decision.
  Held ask(const std::string& command) {
    return std::async(std::launch::async, [home = home_.path(), input = approval_requests::permissionRequest(command)] {
      return child_process::run(home, {{"--codex-hook"}, input, child_process::StdoutMode::pipe, {}});
    });
  }
  bool stored(long requests) {
    return waitUntil([&] {
      return app_process::queryLedger(paths_.ledgerPath(), "SELECT count(*) FROM interaction_requests") ==
             std::to_string(requests);
    });
  }
  // The island shows the request: the pill names it, or the cards offer its choices.
  bool showsTheRequest() {
    return waitUntil([&] {
      const auto said = accessibility_->names(kApplication, kCompact, kLabel);
      return std::ranges::find(said, QStringLiteral("Codex · 等待处理")) != said.end() ||
             find(kIsland, kButton, QStringLiteral("允许一次")).has_value();
    });
  }
  int press() {
    desktop_session::Child xdotool({"xdotool", "key", "--clearmodifiers", "ctrl+alt+y"}, environment_);
    return xdotool.wait(10s);
  }
  static bool allowed(Held& held) {
    return held.wait_for(kHang) == std::future_status::ready &&
           held.get().out == intake::CodexPermissionResponse::encoded(intake::CodexApprovalDecision::Allow) + "\n";
  }

  // The application with a request's card shown under the pointer, and
  // read; none where that failed.
  std::unique_ptr<PanelStackRecorder> startWithTheCardRead(Held& held) {
    auto recorder = startWithShortcuts();
    if (HasFatalFailure()) return nullptr;
    desktop_session::outputOf({"xdotool", "mousemove", "960", "18"}, environment_);
    held = ask("rm -rf build");
    const bool shown = stored(1) && waitUntil([&] {
      recorder->drain();
      return recorder->mapped(expanded_) && find(kIsland, kButton, QStringLiteral("允许一次")).has_value();
    });
    EXPECT_TRUE(shown) << app_->log();
    if (!shown) return nullptr;
    readWhatShows(*recorder);
    return recorder;
  }

  // How long a user looks at a request before pressing.
  static constexpr auto kLook = 1500ms;
};

// Another program's override-redirect window (a large notification, an
// overlay) lies over the top centre when a request comes: the island takes
// it under that window, which stays over the pill and the cards, and a
// press 1.5 s later answers nothing and says why. Once the window goes, the user reads the
// request and one press allows it.
TEST_F(ShortcutBesideOtherWindowsTest, AWindowOverTheIslandHoldsThePressUntilItGoes) {
  const auto recorder = startWithShortcuts();
  if (HasFatalFailure()) return;
  desktop_session::outputOf({"xdotool", "mousemove", "100", "900"}, environment_);
  auto over = std::make_unique<OtherWindow>(desktop_->display, QRect(560, 0, 800, 700), true);
  recorder->keepOver(over->id());
  over->map();

  Held held = ask("rm -rf build");
  ASSERT_TRUE(stored(1)) << app_->log();
  ASSERT_TRUE(showsTheRequest()) << app_->log();
  std::this_thread::sleep_for(kLook);
  EXPECT_EQ(press(), 0);
  EXPECT_TRUE(shows(kIsland, kLabel, QStringLiteral("审批卡片被其他窗口挡住了，请先移开那个窗口再按一次")))
      << app_->log();
  EXPECT_EQ(held.wait_for(1s), std::future_status::timeout) << "a request under another window was allowed";
  // The window stays over the island (a panel Qt maps goes back under it
  // at once).
  recorder->drain();
  for (const xcb_window_t panel : {compact_, expanded_}) {
    EXPECT_TRUE(!recorder->mapped(panel) || recorder->over(over->id(), panel)) << "a panel went over the window";
  }

  recorder->release(over->id());
  over.reset();
  readWhatShows(*recorder);
  EXPECT_EQ(press(), 0);
  EXPECT_TRUE(allowed(held)) << "the request was not allowed once the window went" << app_->log();
}

// The request's card has shown for seconds when the application stops
// (SIGSTOP): another program's window maps over the island, Ctrl+Alt+Y is
// pressed under it, and the window goes before the application continues.
// The press is judged with the window that came and went, and allows
// nothing; read again, one press allows the request.
TEST_F(ShortcutBesideOtherWindowsTest, AWindowThatCameAndWentWhileTheApplicationWasStoppedHoldsThePress) {
  const auto recorder = startWithShortcuts();
  if (HasFatalFailure()) return;
  desktop_session::outputOf({"xdotool", "mousemove", "100", "900"}, environment_);
  Held held = ask("rm -rf build");
  ASSERT_TRUE(stored(1)) << app_->log();
  ASSERT_TRUE(showsTheRequest()) << app_->log();
  readWhatShows(*recorder);

  ASSERT_EQ(::kill(app_->pid(), SIGSTOP), 0);
  auto over = std::make_unique<OtherWindow>(desktop_->display, QRect(600, 0, 720, 400), true);
  const xcb_window_t cover = over->id();
  over->map();
  EXPECT_EQ(press(), 0);
  over.reset();  // the window goes with its client
  const bool gone = waitUntil([&] {
    recorder->drain();
    return !recorder->mapped(cover);
  });
  ASSERT_EQ(::kill(app_->pid(), SIGCONT), 0);
  ASSERT_TRUE(gone);
  EXPECT_EQ(held.wait_for(1500ms), std::future_status::timeout) << "a press made under a window was allowed";
  EXPECT_TRUE(shows(kIsland, kLabel, QStringLiteral("刚出现新的一次性审批，请先看清楚再按一次"))) << app_->log();

  readWhatShows(*recorder);
  EXPECT_EQ(press(), 0);
  EXPECT_TRUE(allowed(held)) << "the request read again was not allowed" << app_->log();
}

// Under a compositing manager (picom, which draws the screen in the
// server's overlay window), with another program's input-only window over
// the top centre (as window managers lay over screen edges), the island
// shows as ever and the shortcut allows the request the user has read.
TEST_F(ShortcutBesideOtherWindowsTest, UnderACompositorTheShortcutAllowsTheRequestShown) {
  desktop_session::Child picom({"picom", "--backend", "xrender"}, environment_);
  ASSERT_TRUE(waitUntil([&] {
    bool owned = false;
    x_window_stack::detail::onDisplay(desktop_->display, [&owned](xcb_connection_t* connection, xcb_window_t) {
      xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
          connection, xcb_get_selection_owner(connection, atom(connection, "_NET_WM_CM_S0")), nullptr);
      owned = owner != nullptr && owner->owner != XCB_NONE;
      std::free(owner);
    });
    return owned;
  })) << "the compositor never took the screen";
  const auto recorder = startWithShortcuts();
  if (HasFatalFailure()) return;
  desktop_session::outputOf({"xdotool", "mousemove", "100", "900"}, environment_);
  OtherWindow edge(desktop_->display, QRect(0, 0, 1920, 400), true, true);
  edge.map();

  Held held = ask("rm -rf build");
  ASSERT_TRUE(stored(1)) << app_->log();
  ASSERT_TRUE(showsTheRequest()) << app_->log();
  readWhatShows(*recorder);
  EXPECT_EQ(press(), 0);
  EXPECT_TRUE(allowed(held)) << app_->log();
}

// The island shows a request's card, the pointer resting on it, when a
// screen locker (i3lock) covers the screen: the panels go, and once the
// user unlocks they are mapped and drawn again. A press 1 s after that
// frame allows the request: the cards count as seen from it.
TEST_F(ShortcutBesideOtherWindowsTest, AfterALockerTheFrameDrawnAgainStartsTheCardsTime) {
  Held held;
  const auto recorder = startWithTheCardRead(held);
  if (!recorder) return;

  auto locker = std::make_unique<desktop_session::Child>(std::vector<std::string>{"i3lock", "-n", "-c", "000000"},
                                                         environment_);
  std::optional<x_window_stack::Client> lock;
  ASSERT_TRUE(waitUntil([&] {
    lock = x_window_stack::clientTitled(desktop_->display, QStringLiteral("i3lock"));
    return lock && lock->viewable;
  })) << "the locker never showed";
  recorder->watchLocker(lock->id);
  ASSERT_TRUE(waitUntil([&] {
    recorder->drain();
    return !recorder->mapped(expanded_);
  })) << "the island still shows under the locker";
  x_window_stack::DrawnFrames frames(desktop_->display, expanded_);
  ASSERT_TRUE(frames.ok());
  locker.reset();
  ASSERT_TRUE(waitUntil([&] {
    recorder->drain();
    return recorder->mapped(expanded_);
  })) << "the island never showed again" << app_->log();
  ASSERT_TRUE(frames.next(kHang)) << "the island was never drawn again";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(press(), 0);
  EXPECT_TRUE(allowed(held)) << "the request drawn again a second ago was not allowed" << app_->log();
  recorder->drain();
  EXPECT_TRUE(recorder->faultless()) << recorder->faults();
}

// The island shows a request's card, the pointer resting on it, when
// another program moves the panel (as a window manager taking over the
// display may): the card moves with it, and the X server moves what it
// shows without asking for a frame. A press 1 s after the move allows the
// request: the frame the move itself asks for starts the card's time where
// it lies now.
TEST_F(ShortcutBesideOtherWindowsTest, AfterThePanelMovesTheFrameDrawnThereStartsTheCardsTime) {
  Held held;
  const auto recorder = startWithTheCardRead(held);
  if (!recorder) return;
  const auto left = [&] {
    std::int16_t x = 0;
    x_window_stack::detail::onDisplay(desktop_->display, [&](xcb_connection_t* connection, xcb_window_t) {
      xcb_get_geometry_reply_t* geometry =
          xcb_get_geometry_reply(connection, xcb_get_geometry(connection, expanded_), nullptr);
      if (geometry != nullptr) x = geometry->x;
      std::free(geometry);
    });
    return x;
  };
  const std::int16_t before = left();
  desktop_session::outputOf({"xdotool", "windowmove", std::to_string(expanded_), std::to_string(before - 120), "0"},
                            environment_);
  ASSERT_TRUE(waitUntil([&] { return left() == before - 120; })) << "the island stayed at " << left();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(press(), 0);
  EXPECT_TRUE(allowed(held)) << "the request moved a second ago was not allowed" << app_->log();
}

// A display of two screens, the application on the second (DISPLAY ":N.1"):
// a locker over that screen hides the pill there, as over the first. The
// stack is read on the island's own screen, not on the display's first.
class IslandOnASecondScreenTest : public IslandBesideOtherWindowsTest {
 protected:
  int screens() const override { return 2; }
  std::string second() const { return desktop_->display + ".1"; }
  // Whether the pill shows on the second screen.
  bool pillShows() {
    auto environment = environment_;
    environment["DISPLAY"] = second();
    return !desktop_session::outputOf({"xdotool", "search", "--screen", "1", "--onlyvisible", "--name",
                                       "^Velmoran-island-compact$"},
                                      environment)
                .empty();
  }
};

TEST_F(IslandOnASecondScreenTest, ALockerOverTheIslandsScreenHidesThePill) {
  startPastTheGuide({{"DISPLAY", second()}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitUntil([&] { return pillShows(); })) << app_->log();
  OtherWindow locker(second(), QRect(0, 0, 1920, 1080), true);
  locker.map();
  EXPECT_TRUE(waitUntil([&] { return !pillShows(); })) << "the pill still shows over the locker" << app_->log();
}

}  // namespace
}  // namespace velmoran
