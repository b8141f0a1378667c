#include "platform/gui/qt_speech_synthesizer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app_test_support.h"
#include "support/temp_home.h"

namespace velmoran {
namespace {

using app_test_support::runEventsUntil;

// speech-dispatcher not reachable: the utterance ends, nothing waits on it.
TEST(QtSpeechSynthesizerTest, WithoutSpeechDispatcherAnUtteranceEndsAtOnce) {
  app_test_support::qtApplication();
  testing::TempHome home;
  // An explicit address turns the client's autospawn off.
  ::setenv("SPEECHD_ADDRESS", ("unix_socket:" + home.path() + "/no-speechd.sock").c_str(), 1);
  QtSpeechSynthesizer voice(nullptr);
  int ended = 0;
  voice.setOnUtteranceEnded([&] { ++ended; });
  voice.speak("你好", "zh-CN");
  const bool done = runEventsUntil([&] { return ended > 0; }, 15000);
  ::unsetenv("SPEECHD_ADDRESS");
  ASSERT_TRUE(done);
  voice.stop();  // nothing is speaking: stopping changes nothing
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace velmoran
