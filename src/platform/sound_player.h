#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace velmoran {

// Why a sound did not play; shown nowhere, logged.
struct SoundError {
  int code = 0;
  std::string detail;
  std::string description() const { return detail; }
};

// Plays short event sounds of the desktop's sound theme by name
// ("message-new-instant"). Main thread. Never waits for the sound to end.
class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  virtual Result<void, SoundError> play(std::string_view eventId) = 0;
};

}  // namespace velmoran
