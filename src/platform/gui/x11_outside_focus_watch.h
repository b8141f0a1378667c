#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/gui/x11_window_hints.h"

struct xcb_connection_t;

namespace velmoran {

// Hands the keyboard on as soon as the user turns from one of this
// application's windows that holds it, which some window managers never
// do: they take the window that had the keyboard before as active still,
// so a click on it changes nothing, and a key of theirs may name another
// window active without moving the keyboard there. While armed:
// - every press of one of the first three pointer buttons, on the watched
//   window too, stops the pointer and the keyboard (a passive grab on the
//   root, taken before any window manager's on the windows below) until
//   this watch's own thread has handed the keyboard to the client of the
//   window pressed, and then goes on as if nothing had held it. So the
//   press and every key typed after it reach that client, never the
//   watched window, and nothing the rest of the application does holds
//   them up. The client is the one in the frame pressed (its title bar and
//   border included), or the window itself where none manages it; another
//   program's override-redirect window (a candidate list, a tool tip) and
//   a client that takes no input by its hints leave the keyboard where it
//   is. A client that takes the keyboard itself is asked to (WM_TAKE_FOCUS);
// - the window manager naming another client's window active
//   (_NET_ACTIVE_WINDOW) moves the keyboard there.
// A press on the bare root gives the keyboard back and raises nothing.
// Each turn is reported once, on the watch's thread, after the keyboard has
// moved and the press gone on; the watch disarms itself first.
// The watch has an X connection and thread of its own: arm() and disarm()
// may be called from any thread, and return at once. While disarmed it
// only notes the time of each press (XInput 2's raw events, which no grab
// holds up); where the display cannot be reached, or the connection breaks,
// it never reports, and its thread sleeps until it is armed or ended.
class X11OutsideFocusWatch {
 public:
  // `arming` is what arm() returned; `window`, the one given the keyboard.
  using Turned = std::function<void(std::uint64_t arming, std::uint32_t window)>;

  // On `display` (DISPLAY's value when empty), on the screen of the window
  // armed; the windows of `own`, this application's, never count as a turn.
  X11OutsideFocusWatch(const std::string& display, X11WindowHints::Resources own, Turned turned);
  // Joins the thread; the grab goes with its connection.
  ~X11OutsideFocusWatch();
  X11OutsideFocusWatch(const X11OutsideFocusWatch&) = delete;
  X11OutsideFocusWatch& operator=(const X11OutsideFocusWatch&) = delete;

  // Reports the next turn away from the top-level `window`. A press on the
  // bare root gives the keyboard to `fallback` (the window that had it)
  // where that still shows. Returns the arming's number, which the report
  // carries.
  std::uint64_t arm(std::uint32_t window, std::optional<std::uint32_t> fallback);
  void disarm();
  // Whether one of the first three pointer buttons was pressed anywhere
  // after the press at the server time `pressTime`, as far as the watch has
  // heard: its thread hears each press a moment after the server has it. A
  // second press at that same time counts as after: the server's clock
  // tells no two presses of one millisecond apart, and it takes a request
  // stamped with that time as recent as either. Never without XInput 2.
  // Any thread.
  bool pressedAfter(std::uint32_t pressTime) const;

 private:
  struct Wanted {
    bool armed = false;
    std::uint64_t arming = 0;
    std::uint32_t window = 0;
    std::uint32_t fallback = 0;
    bool quit = false;
  };
  class State;

  void wake();

  Turned turned_;
  int wakeFd_ = -1;
  std::atomic<bool> pressHeard_{false};
  // The server time of the last press heard (high half) and how many
  // presses were heard at it (low half), in one word: read together.
  std::atomic<std::uint64_t> lastPresses_{0};
  std::mutex mu_;  // guards wanted_
  Wanted wanted_;
  std::unique_ptr<State> state_;  // touched only by thread_
  std::thread thread_;
};

}  // namespace velmoran
