#pragma once

#include <QtCore/QObject>

#include <cstdint>
#include <map>
#include <memory>

#include "platform/global_key_grabber.h"

class QSocketNotifier;
struct xcb_connection_t;
struct _XCBKeySymbols;

namespace velmoran {

// GlobalKeyGrabber on X11: passive key grabs on the root window through a
// connection of its own, made with checked requests so a key another client
// holds comes back as GlobalHotKeyError::Code::Register (the X error code as
// status) instead of ending the process. Each key is grabbed under the four
// combinations of NumLock and CapsLock. Without an X display (a Wayland-only
// session) installHandler reports Unavailable.
// A QObject of the main thread; its parent owns it.
class XcbGlobalKeyGrabber final : public QObject, public GlobalKeyGrabber {
 public:
  explicit XcbGlobalKeyGrabber(QObject* parent);
  ~XcbGlobalKeyGrabber() override;

  Result<void, GlobalHotKeyError> installHandler(std::function<void(int id)> onPressed) override;
  Result<void, GlobalHotKeyError> grab(int id, char letter) override;
  void ungrab(int id) override;

 private:
  void readEvents();
  void ungrabKeycode(std::uint8_t keycode);

  xcb_connection_t* connection_ = nullptr;
  _XCBKeySymbols* symbols_ = nullptr;  // xcb_key_symbols_t
  std::uint32_t root_ = 0;
  QSocketNotifier* notifier_ = nullptr;
  std::function<void(int id)> onPressed_;
  std::map<int, std::uint8_t> keycodes_;  // grabbed keys by id
};

}  // namespace velmoran
