#pragma once

#include "platform/sound_player.h"

struct ca_context;

namespace velmoran {

// SoundPlayer on libcanberra with the freedesktop sound theme. The context
// is opened on the first sound; a machine without a sound server answers
// with an error value. Main thread.
class CanberraSoundPlayer final : public SoundPlayer {
 public:
  CanberraSoundPlayer() = default;
  ~CanberraSoundPlayer() override;
  CanberraSoundPlayer(const CanberraSoundPlayer&) = delete;
  CanberraSoundPlayer& operator=(const CanberraSoundPlayer&) = delete;

  Result<void, SoundError> play(std::string_view eventId) override;

 private:
  ca_context* context_ = nullptr;
};

}  // namespace velmoran
