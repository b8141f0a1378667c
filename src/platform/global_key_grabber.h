#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/result.h"

namespace velmoran {

// Why a system-wide shortcut could not be set up. The descriptions are shown
// after "全局审批快捷键注册失败：".
struct GlobalHotKeyError {
  enum class Code {
    Unavailable,     // no X11 display to grab keys on (a Wayland-only session)
    InstallHandler,  // the key events could not be watched; `status` is the X error
    Register,        // the key is held by another client, or the grab failed; `status` is the X error
  };
  Code code = Code::Register;
  std::int32_t status = 0;
  std::string detail;  // for the log

  std::string description() const {
    switch (code) {
      case Code::Unavailable:
        return "Global shortcuts need an X11 display.";
      case Code::InstallHandler:
        return "Could not install the global shortcut handler (" + std::to_string(status) + ").";
      case Code::Register:
        break;
    }
    return "Could not register the global shortcut (" + std::to_string(status) + ").";
  }
};

// System-wide Ctrl+Alt+<letter> shortcuts on the desktop's display server.
// Main thread only. A grab holds the key whatever lock keys (NumLock,
// CapsLock) are on. Presses arrive through the handler on the main thread.
// A press is a key-down the display server reports as one: the keyboard's
// auto-repeat of a held key is none, whoever saw the key go down, so a held
// key makes one press at most, at the moment it went down.
class GlobalKeyGrabber {
 public:
  // `pressedAt`: when the key went down, on the continuous clock
  // (Clock::continuousNow()), however late the handler runs; never later
  // than that. Where the server's time cannot be had, the clock's start.
  using Pressed = std::function<void(int id, std::chrono::milliseconds pressedAt)>;

  virtual ~GlobalKeyGrabber() = default;
  // Starts watching for presses of grabbed keys; calling it again replaces
  // the handler. Fails when there is no display to watch.
  [[nodiscard]] virtual Result<void, GlobalHotKeyError> installHandler(Pressed onPressed) = 0;
  // Grabs Ctrl+Alt+`letter` (a lower-case ASCII letter) under `id`. A key
  // another client holds is an error and leaves nothing grabbed for `id`.
  [[nodiscard]] virtual Result<void, GlobalHotKeyError> grab(int id, char letter) = 0;
  // Releases the key grabbed under `id`; an unknown id is ignored.
  virtual void ungrab(int id) = 0;
};

}  // namespace velmoran
