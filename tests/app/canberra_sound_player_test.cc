#include "platform/gui/canberra_sound_player.h"

#include <gtest/gtest.h>

namespace velmoran {
namespace {

// Whether this machine has a sound server or not, a sound either starts or
// comes back as an error value at once; an unknown name never plays.
TEST(CanberraSoundPlayerTest, AnswersAtOnceAndRefusesAnUnknownSound) {
  CanberraSoundPlayer player;
  auto known = player.play("complete");
  if (!known.ok()) {
    EXPECT_FALSE(known.error().description().empty());
  }
  auto unknown = player.play("velmoran-no-such-sound");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().code, 0);
}

}  // namespace
}  // namespace velmoran
