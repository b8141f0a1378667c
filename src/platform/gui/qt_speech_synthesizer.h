#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <deque>

#include "platform/speech_synthesizer.h"

class QTextToSpeech;

namespace velmoran {

// SpeechSynthesizer on Qt TextToSpeech (speech-dispatcher on Linux). The
// engine is created on first use; when it cannot start (speech-dispatcher
// missing) an utterance ends at once. Qt 6.4 speaks one text at a time, so
// later texts wait in a queue of our own.
// A QObject of the main thread; its parent owns it.
class QtSpeechSynthesizer final : public QObject, public SpeechSynthesizer {
 public:
  explicit QtSpeechSynthesizer(QObject* parent);
  ~QtSpeechSynthesizer() override;

  void speak(const std::string& text, const std::string& language) override;
  void stop() override;
  void setOnUtteranceEnded(std::function<void()> handler) override { onEnded_ = std::move(handler); }

 private:
  struct Utterance {
    QString text;
    QString language;
  };
  bool ensureEngine();
  void startNext();
  void stateChanged();
  void ended();

  QTextToSpeech* engine_ = nullptr;
  std::deque<Utterance> queue_;
  bool speaking_ = false;
  std::function<void()> onEnded_;
};

}  // namespace velmoran
