/*
 * Plays a named sound event through a libcanberra context that is created on demand and reused
 * until the destructor frees it. Each failing step returns the library's code together with the
 * name of the call that failed.
 */
#include "platform/gui/canberra_sound_player.h"

#include <canberra.h>

#include <string>

namespace velmoran {

namespace {

SoundError soundError(int code, const char* step) {
  return SoundError{code, std::string(step) + ": " + ca_strerror(code)};
}

}  // namespace

CanberraSoundPlayer::~CanberraSoundPlayer() {
  if (context_ != nullptr) ca_context_destroy(context_);
}

Result<void, SoundError> CanberraSoundPlayer::play(std::string_view eventId) {
  if (context_ == nullptr) {
    ca_context* context = nullptr;
    if (const int rc = ca_context_create(&context); rc != CA_SUCCESS) return Err(soundError(rc, "ca_context_create"));
    ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Velmoran", CA_PROP_APPLICATION_ID, "velmoran",
                            nullptr);
    if (const int rc = ca_context_open(context); rc != CA_SUCCESS) {
      ca_context_destroy(context);
      return Err(soundError(rc, "ca_context_open"));
    }
    // Stored only once it is open, so after a failure context_ stays null and the next play()
    // starts afresh.
    context_ = context;
  }
  // The C call needs a terminated string, which a string_view does not promise.
  const std::string id(eventId);
  // Playback is asynchronous: the call returns once the sound has started.
  if (const int rc = ca_context_play(context_, 0, CA_PROP_EVENT_ID, id.c_str(), nullptr); rc != CA_SUCCESS) {
    return Err(soundError(rc, "ca_context_play"));
  }
  return {};
}

}  // namespace velmoran
