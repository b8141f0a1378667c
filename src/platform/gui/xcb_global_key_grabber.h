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
class QTimer;
struct xcb_connection_t;
struct _XCBKeySymbols;

namespace velmoran {

class Clock;

// GlobalKeyGrabber on X11: passive key grabs on a root window through a
// connection of its own, made with checked requests so a key another client
// holds comes back as GlobalHotKeyError::Code::Register (the X error code as
// status) instead of ending the process. Each key is grabbed under the four
// combinations of NumLock and CapsLock. Without an X display (a Wayland-only
// session) installHandler reports Unavailable; without XInput 2, which
// tells a key going down from its repeats, InstallHandler.
// A press is a key-down the server reports as one: while keys are grabbed,
// XInput 2's raw key-downs are heard on the root, which the server sends for
// every key that goes down, whoever the key event goes to or holds the
// keyboard, and never for auto-repeat. A grabbed key's event counts only
// where a raw key-down of that key came at the same server time; a repeat,
// also of a key that went down into another program or before the
// modifiers, never does. Each press is timed by the server's time in its
// event, mapped onto the clock by one round trip when it is read (a property
// change on a window of the grabber's own, matched by its sequence number):
// the clock's reading from before the request stands for the server time
// the change reports, so a press never seems later than it was. Another
// client's write to that property or window cannot stop it: the property is
// replaced, not appended to; an error on the request makes a new window and
// asks once more; and with no answer within kClockBound, or a second error,
// the presses waiting get the clock's start.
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

  // How long a press waits for the server's time at most.
  static constexpr std::chrono::milliseconds kClockBound{1000};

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
  // Makes the window whose property changes tell the server's time.
  void makeClockWindow();
  // Asks the server's time for the presses waiting.
  void askServerTime();
  // The request for the server's time failed: asked again once through a
  // new window, then the presses waiting go untimed.
  void clockFailed();
  // Hands the presses read on, timed by the server's time `serverNow`;
  // none: at the clock's start.
  void deliver(std::optional<std::uint32_t> serverNow);
  // Hears raw key-downs on `root` (none: stops on every root heard on).
  void hearKeysOn(std::optional<std::uint32_t> root);
  void ungrabKeycode(std::uint8_t keycode, std::uint32_t root);
  std::uint32_t grabRoot() const;

  const Clock& clock_;
  Place place_;
  xcb_connection_t* connection_ = nullptr;
  _XCBKeySymbols* symbols_ = nullptr;  // xcb_key_symbols_t
  std::uint32_t defaultRoot_ = 0;  // the display name's screen's
  std::uint32_t clockWindow_ = 0;  // ours; its property changes tell the server's time
  std::uint32_t clockAtom_ = 0;
  std::uint8_t xiOpcode_ = 0;
  std::set<std::uint32_t> hearingOn_;  // roots whose raw key-downs are selected
  QSocketNotifier* notifier_ = nullptr;
  QTimer* clockBound_ = nullptr;
  Pressed onPressed_;
  std::map<int, Grabbed> keycodes_;  // grabbed keys by id
  // The server time of each grabbed key's last raw key-down not yet pressed.
  std::map<std::uint8_t, std::uint32_t> wentDown_;
  std::vector<Press> waiting_;   // read, not yet timed
  // Set while a property change is on its way: the clock as it was sent,
  // and the request's sequence number, as its event and error carry it.
  std::optional<std::chrono::milliseconds> askedAt_;
  std::uint16_t askedSequence_ = 0;
  bool askedAgain_ = false;
};

}  // namespace velmoran
