#pragma once

#include <functional>
#include <string>

namespace velmoran {

// The desktop's text-to-speech voice. Main thread only. An utterance spoken
// while another still speaks is queued behind it. `onUtteranceEnded` is called
// on the main thread when an utterance finishes, is stopped or fails to start.
class SpeechSynthesizer {
 public:
  virtual ~SpeechSynthesizer() = default;
  // Speaks `text` with a voice for `language` (a BCP 47 tag such as "zh-CN")
  // when the system has one, else with the default voice.
  virtual void speak(const std::string& text, const std::string& language) = 0;
  // Stops at once and drops everything queued; nothing more is spoken.
  virtual void stop() = 0;
  virtual void setOnUtteranceEnded(std::function<void()> handler) = 0;
};

}  // namespace velmoran
