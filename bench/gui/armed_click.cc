// What a click costs while an island field holds the keyboard: the keyboard
// watch armed holds each press until its own thread has handed the
// keyboard to the client pressed, then lets it go on. On a private Xvfb
// display, a window of another client is clicked (XTEST, as a user's hand)
// and the time from the click's sending to its press reaching that window
// is read:
//   (a) the watch disarmed (the press goes straight on);
//   (b) the watch armed for a field window of its own client (the press
//       held, the keyboard handed to the window clicked, then replayed).
// The two alternate click by click; medians and 90th percentiles in
// microseconds. The goal: (b)'s median within 1 ms of (a)'s.
//
//   armed_click [clicks of each kind, default 200]
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/x_fake_input.h"
#include "platform/gui/x11_outside_focus_watch.h"
#include "support/desktop_session.h"

namespace {

using Clock = std::chrono::steady_clock;

// A client's top-level window at `x`, 300 px square, taking presses.
xcb_window_t windowAt(xcb_connection_t* connection, int x) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_window_t id = xcb_generate_id(connection);
  const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_BUTTON_PRESS};
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, id, screen->root, static_cast<std::int16_t>(x), 100, 300, 300, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_map_window(connection, id);
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  return id;
}

// Whether the watch holds the root's buttons: it selects the root's
// property changes once they are grabbed, and no other client here does.
bool armed(xcb_connection_t* connection) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  xcb_get_window_attributes_reply_t* attributes =
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, root), nullptr);
  const bool held = attributes != nullptr && (attributes->all_event_masks & XCB_EVENT_MASK_PROPERTY_CHANGE) != 0;
  std::free(attributes);
  return held;
}

// Waits for the next press on `connection`.
void awaitPress(xcb_connection_t* connection) {
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
    const bool press = (event->response_type & 0x7F) == XCB_BUTTON_PRESS;
    std::free(event);
    if (press) return;
  }
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int clicks = argc > 1 ? std::atoi(argv[1]) : 200;
  velmoran::desktop_session::PrivateDesktop desktop(
      {.bus = false, .display = true, .notificationDaemon = false, .screen = "1280x720x24"});
  if (!desktop.ok()) {
    std::fprintf(stderr, "desktop: %s\n", desktop.error.c_str());
    return 1;
  }
  xcb_connection_t* own = xcb_connect(desktop.display.c_str(), nullptr);
  xcb_connection_t* other = xcb_connect(desktop.display.c_str(), nullptr);
  const xcb_window_t field = windowAt(own, 900);
  windowAt(other, 100);
  const xcb_setup_t* setup = xcb_get_setup(own);
  velmoran::X11OutsideFocusWatch watch(desktop.display, {setup->resource_id_base, setup->resource_id_mask},
                                       [](std::uint64_t, std::uint32_t) {});
  velmoran::x_fake_input::FakeInput input(desktop.display);
  if (!input.ok()) {
    std::fprintf(stderr, "no XTEST\n");
    return 1;
  }
  std::vector<double> unarmed;
  std::vector<double> armedTimes;
  for (int i = 0; i < clicks; ++i) {
    for (const bool arm : {false, true}) {
      if (arm) {
        // Each turn disarms the watch: armed again, untimed, before the click.
        watch.arm(field, std::nullopt);
        while (!armed(own)) {
        }
      }
      const auto start = Clock::now();
      input.click({250, 250}).send();
      awaitPress(other);
      const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      (arm ? armedTimes : unarmed).push_back(took);
      if (arm) {
        while (armed(own)) {
        }
      }
    }
  }
  std::printf("(a) unarmed click: median %.0f us, p90 %.0f us (%d clicks)\n", percentile(unarmed, 0.5),
              percentile(unarmed, 0.9), clicks);
  std::printf("(b) armed click:   median %.0f us, p90 %.0f us (%d clicks)\n", percentile(armedTimes, 0.5),
              percentile(armedTimes, 0.9), clicks);
  std::printf("armed - unarmed medians: %.0f us (goal: under 1000)\n",
              percentile(armedTimes, 0.5) - percentile(unarmed, 0.5));
  xcb_disconnect(other);
  xcb_disconnect(own);
  return 0;
}
