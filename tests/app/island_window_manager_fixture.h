#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QString>

#include "app/settings_app_fixture.h"
#include "app/x_window_stack.h"

// The application on a private 1920 x 1080 X display under a window
// manager, beside a maximised window of another program that takes typed
// keys, as a terminal does; for the tests of the island under the managers
// its users run.
namespace velmoran::island_window_manager_fixture {

using namespace std::chrono_literals;
using namespace settings_app_fixture;
using app_process::waitUntil;
using x_window_stack::detail::atom;

inline const QString kCompact = QStringLiteral("Velmoran-island-compact");
inline const QString kTyping = QStringLiteral("Velmoran-test-typing");
inline const QString kField = QStringLiteral("自定义回答（可选）");

// The 32-bit values of `property` on `window` (cardinals, atoms, windows).
inline std::vector<std::uint32_t> valuesOf(xcb_connection_t* connection, xcb_window_t window, const char* property) {
  const std::string bytes = x_window_stack::detail::property(connection, window, atom(connection, property));
  std::vector<std::uint32_t> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// Another program's top-level window that takes the keyboard, as a
// terminal does: asked maximised (or at a box of its own), focused on a
// click, and keeping every key that reaches it. Its own connection; read
// from the test's thread.
class TypingWindow {
 public:
  // Where it asks to show: maximised when `box` is empty.
  explicit TypingWindow(const std::string& display, const QString& titled = kTyping, QRect box = {})
      : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) return;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    // On the screen the display's name gives (":N.1" the second).
    char* host = nullptr;
    int number = 0;
    int screenNumber = 0;
    xcb_parse_display(display.c_str(), &host, &number, &screenNumber);
    std::free(host);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem > 1; ++i) xcb_screen_next(&screens);
    const xcb_screen_t* screen = screens.data;
    window_ = xcb_generate_id(connection_);
    const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS};
    const QRect asked = box.isEmpty() ? QRect(0, 0, 1920, 1040) : box;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<std::int16_t>(asked.x()),
                      static_cast<std::int16_t>(asked.y()), static_cast<std::uint16_t>(asked.width()),
                      static_cast<std::uint16_t>(asked.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const std::string title = titled.toStdString();
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    constexpr char kClass[] = "typing\0Typing";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof kClass, kClass);
    // Input and state hints: it takes the keyboard, and shows normal.
    const std::uint32_t hints[9] = {1 | 2, 1, 1, 0, 0, 0, 0, 0, 0};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9,
                        hints);
    if (box.isEmpty()) {
      const xcb_atom_t maximised[] = {atom(connection_, "_NET_WM_STATE_MAXIMIZED_VERT"),
                                      atom(connection_, "_NET_WM_STATE_MAXIMIZED_HORZ")};
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom(connection_, "_NET_WM_STATE"),
                          XCB_ATOM_ATOM, 32, 2, maximised);
    } else {
      // WM_NORMAL_HINTS: the user's own place and size, which a stacking
      // manager keeps.
      std::uint32_t normal[18] = {1 | 2};
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                          XCB_ATOM_WM_SIZE_HINTS, 32, 18, normal);
    }
    // Each key code's first key symbol, for the letters and digits typed,
    // and Enter as a new line.
    const xcb_keycode_t first = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* mapping =
        xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, first, count), nullptr);
    if (mapping != nullptr) {
      const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
      for (int code = 0; code < count; ++code) {
        const xcb_keysym_t symbol = symbols[code * mapping->keysyms_per_keycode];
        if (symbol >= 0x20 && symbol < 0x7F) characters_[first + code] = static_cast<char>(symbol);
        if (symbol == kReturn) characters_[first + code] = '\n';
      }
      std::free(mapping);
    }
    xcb_map_window(connection_, window_);
    sync();
  }
  ~TypingWindow() { xcb_disconnect(connection_); }
  TypingWindow(const TypingWindow&) = delete;
  TypingWindow& operator=(const TypingWindow&) = delete;

  std::uint32_t id() const { return window_; }

  // What was typed into it so far. The round trip first makes every key the
  // server sent before now arrive.
  const std::string& typed() {
    sync();
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      if ((event->response_type & 0x7F) == XCB_KEY_PRESS) {
        const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
        const char typedChar = characters_[press->detail];
        // A key that is no letter or digit, by its code and modifiers.
        typed_ += typedChar != 0 ? std::string(1, typedChar)
                                 : "[key " + std::to_string(press->detail) + " state " + std::to_string(press->state) + "]";
      }
      std::free(event);
    }
    return typed_;
  }

  // Where the keyboard goes and where the manager says it goes.
  std::string focusReport() {
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    std::ostringstream text;
    text << "window 0x" << std::hex << window_ << ", focus 0x" << (reply != nullptr ? reply->focus : 0);
    std::free(reply);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    for (const std::uint32_t id : valuesOf(connection_, root, "_NET_ACTIVE_WINDOW")) text << ", active 0x" << id;
    for (const std::uint32_t id : valuesOf(connection_, window_, "WM_STATE")) text << ", state " << id;
    return text.str();
  }

  // Whether the keyboard goes to it now.
  bool focused() {
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    const bool own = reply != nullptr && reply->focus == window_;
    std::free(reply);
    return own;
  }

 private:
  static constexpr xcb_keysym_t kReturn = 0xFF0D;

  void sync() { x_window_stack::detail::deliver(connection_); }

  xcb_connection_t* connection_;
  xcb_window_t window_ = 0;
  char characters_[256] = {};
  std::string typed_;
};

// Another program's override-redirect pop-up, as an input method's
// candidate list: shown at once over the others, never managed, never
// taking the keyboard, counting the presses that reach it. Its own
// connection; read from the test's thread.
class PopUpWindow {
 public:
  PopUpWindow(const std::string& display, QRect box) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    const std::uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<std::int16_t>(box.x()),
                      static_cast<std::int16_t>(box.y()), static_cast<std::uint16_t>(box.width()),
                      static_cast<std::uint16_t>(box.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                      values);
    xcb_map_window(connection_, window_);
    x_window_stack::detail::deliver(connection_);
  }
  ~PopUpWindow() { xcb_disconnect(connection_); }
  PopUpWindow(const PopUpWindow&) = delete;
  PopUpWindow& operator=(const PopUpWindow&) = delete;

  // The presses that reached it so far.
  int presses() {
    x_window_stack::detail::deliver(connection_);
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      if ((event->response_type & 0x7F) == XCB_BUTTON_PRESS) ++presses_;
      std::free(event);
    }
    return presses_;
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t window_ = 0;
  int presses_ = 0;
};

// The fixture: the manager named by windowManagerName(), the typing window
// settled where the manager keeps it before the application starts.
class IslandWindowManagerTest : public SettingsAppTest {
 protected:
  bool windowManager() const override { return true; }

  void SetUp() override {
    SettingsAppTest::SetUp();
    if (HasFatalFailure()) return;
    typing_ = std::make_unique<TypingWindow>(desktop_->display);
    // The window where its manager keeps it, before the application starts.
    ASSERT_TRUE(waitUntil([&] { return settled(kTyping, typingBox_); })) << describeScreen();
  }

  bool isI3() const { return windowManagerName() == "i3"; }

  std::optional<x_window_stack::Shown> shown(const QString& title) const {
    for (const auto& window : x_window_stack::shownWindows(desktop_->display)) {
      if (window.title == title) return window;
    }
    return std::nullopt;
  }

  // Whether the window titled `title` shows with the same client box for
  // the last 300 ms, which `box` then holds.
  bool settled(const QString& title, QRect& box) {
    const auto window = shown(title);
    const QRect now = window ? window->client : QRect();
    if (now != box || now.isEmpty()) {
      box = now;
      settledSince_ = std::chrono::steady_clock::now();
      return false;
    }
    return std::chrono::steady_clock::now() - settledSince_ >= 300ms;
  }

  std::string describeScreen() const {
    std::ostringstream text;
    for (const auto& window : x_window_stack::shownWindows(desktop_->display)) {
      text << "\n  \"" << window.title.toStdString() << "\" frame " << window.frame.x() << "," << window.frame.y()
           << " " << window.frame.width() << "x" << window.frame.height() << " client " << window.client.x() << ","
           << window.client.y() << " " << window.client.width() << "x" << window.client.height()
           << (window.overrideRedirect ? " override-redirect" : "");
    }
    return text.str();
  }

  // The island alone shows, whole, at the top centre above the typing window.
  bool islandAlone() const {
    const auto shownNow = x_window_stack::shownWindows(desktop_->display);
    const auto pill = x_window_stack::stackIndex(shownNow, kCompact);
    const auto island = x_window_stack::stackIndex(shownNow, kIsland);
    const auto typing = x_window_stack::stackIndex(shownNow, kTyping);
    if (pill || !island) return false;
    const auto& window = shownNow[*island];
    const auto client = x_window_stack::clientTitled(desktop_->display, kIsland);
    return window.frame == window.client && window.client.top() == 0 && window.client.center().x() == 959 &&
           window.client.width() == 680 && client && client->opacity == 0xFFFFFFFF && (!typing || *typing < *island);
  }

  ::testing::AssertionResult showsIslandAlone(const char* step) {
    if (waitUntil([&] { return islandAlone(); }, 15s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << step << ": the island does not show alone:" << describeScreen();
  }

  void movePointer(QPoint to) {
    desktop_session::outputOf(mouseMove(to), environment_);
  }

  // Opens the demo's waiting question in the island from its menu: the
  // pointer on the pill, a right click on its settings button, "打开演示控制",
  // the scenario "等待回答", "开始场景"; true once the answer field shows.
  ::testing::AssertionResult openDemoQuestion() {
    restOnThePill();
    std::optional<QRect> settings;
    if (!waitUntil([&] { return (settings = find(kIsland, kButton, QStringLiteral("打开设置"))).has_value(); }) ||
        !waitUntil([&] { return islandAlone(); })) {
      return ::testing::AssertionFailure() << "the island never expanded";
    }
    std::vector<std::string> rightClick = mouseMove(settings->center());
    rightClick.insert(rightClick.end(), {"click", "3"});
    desktop_session::outputOf(rightClick, environment_);
    if (!waitUntil([&] { return x_window_stack::shownMenu(desktop_->display).has_value(); })) {
      return ::testing::AssertionFailure() << "the menu never showed";
    }
    // The menu's second item; the popup has the keyboard while it shows.
    desktop_session::outputOf({"xdotool", "key", "--delay", "100", "Down", "Down", "Return"}, environment_);
    // A combo box reads as the option it shows, the first scenario's.
    const QString scenario = QStringLiteral("正常完成");
    if (!shows(kIsland, QStringLiteral("combo box"), scenario)) {
      return ::testing::AssertionFailure() << "the demo controls never showed";
    }
    if (!accessibility_->choose(kApplication, kIsland, QStringLiteral("combo box"), scenario,
                                QStringLiteral("等待回答"), [&](QPoint at) { clickAt(at); })) {
      return ::testing::AssertionFailure() << "the scenario was never chosen";
    }
    if (!click(kIsland, kButton, QStringLiteral("开始场景"))) return ::testing::AssertionFailure() << "no start button";
    if (!shows(kIsland, QStringLiteral("text"), kField)) return ::testing::AssertionFailure() << "no answer field";
    // The controls' sheet lies over the card.
    if (!click(kIsland, kButton, QStringLiteral("关闭演示控制")) || !gone(kIsland, kButton, QStringLiteral("关闭演示控制"))) {
      return ::testing::AssertionFailure() << "the controls never closed";
    }
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<TypingWindow> typing_;
  QRect typingBox_;
  std::chrono::steady_clock::time_point settledSince_;
};

}  // namespace velmoran::island_window_manager_fixture
