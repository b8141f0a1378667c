#pragma once

#include <QtCore/QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/global_key_grabber.h"

class QSocketNotifier;
struct xcb_connection_t;
struct _XCBKeySymbols;

namespace velmoran {

class Clock;

// GlobalKeyGrabber on X11: passive key grabs on a root window through a
// connection of its own, made with checked requests so a key another client
// holds comes back as GlobalHotKeyError::Code::Register (the X error code as
// status) instead of ending the process. Each key is grabbed under the four
// combinations of NumLock and CapsLock. Without an X display (a Wayland-only
// session) installHandler reports Unavailable.
// A press is the key going down. The connection asks XKB for detectable
// auto-repeat, so a held key's repeats come as presses without releases,
// and a press of a grabbed key already down is dropped. Each press is timed
// by the server's time in its event, mapped onto the clock by one round
// trip when it is read (a property change on a window of the grabber's
// own): the clock's reading from before the request stands for the server
// time the change reports, so a press never seems later than it was.
// A QObject of the main thread; its parent owns it. Borrows the clock,
// which outlives it.
class XcbGlobalKeyGrabber final : public QObject, public GlobalKeyGrabber {
 public:
  // Where the keys are grabbed: on `display` (DISPLAY's value when empty),
  // on the root of the screen that the window `window()` names is on at
  // each grab; the display's default screen while it names none.
  struct Place {
    std::string display;
    std::function<std::optional<std::uint32_t>()> window = {};
  };

  XcbGlobalKeyGrabber(const Clock& clock, Place place, QObject* parent);
  ~XcbGlobalKeyGrabber() override;

  Result<void, GlobalHotKeyError> installHandler(Pressed onPressed) override;
  Result<void, GlobalHotKeyError> grab(int id, char letter) override;
  void ungrab(int id) override;

 private:
  struct Grabbed {
    std::uint8_t keycode = 0;
    std::uint32_t root = 0;  // the window it is grabbed on
  };
  // A press read, until the server says what time it is.
  struct Press {
    int id = 0;
    std::uint32_t time = 0;  // the server's, in its event
  };

  void readEvents();
  void keyPressed(std::uint8_t keycode, std::uint16_t state, std::uint32_t time);
  // Hands the presses read on, timed by the server's time `serverNow`.
  void deliver(std::uint32_t serverNow);
  void ungrabKeycode(std::uint8_t keycode, std::uint32_t root);
  std::uint32_t grabRoot() const;

  const Clock& clock_;
  Place place_;
  xcb_connection_t* connection_ = nullptr;
  _XCBKeySymbols* symbols_ = nullptr;  // xcb_key_symbols_t
  std::uint32_t defaultRoot_ = 0;  // the display name's screen's
  std::uint32_t clockWindow_ = 0;  // ours; its property changes tell the server's time
  std::uint32_t clockAtom_ = 0;
  QSocketNotifier* notifier_ = nullptr;
  Pressed onPressed_;
  std::map<int, Grabbed> keycodes_;  // grabbed keys by id
  std::set<std::uint8_t> down_;  // grabbed keys down, by the events heard
  std::vector<Press> waiting_;   // read, not yet timed
  // Set while a property change is on its way: the clock as it was sent.
  std::optional<std::chrono::milliseconds> askedAt_;
};

}  // namespace velmoran
