/*
 * Speaks queued texts one after another on a single engine. speak adds to the queue, startNext
 * hands the front text to the engine, and the engine's return to Ready or Error ends that
 * utterance and starts the next. speaking_ is true from the hand-over to that end, so state
 * changes outside an utterance are ignored.
 */
#include "platform/gui/qt_speech_synthesizer.h"

#include <QtCore/QLocale>
#include <QtCore/QTimer>
#include <QtTextToSpeech/QTextToSpeech>

namespace velmoran {

QtSpeechSynthesizer::QtSpeechSynthesizer(QObject* parent) : QObject(parent) {}

QtSpeechSynthesizer::~QtSpeechSynthesizer() {
  if (engine_ != nullptr) engine_->stop();
}

bool QtSpeechSynthesizer::ensureEngine() {
  if (engine_ == nullptr) {
    engine_ = new QTextToSpeech(this);
    connect(engine_, &QTextToSpeech::stateChanged, this, [this] { stateChanged(); });
  }
  // An engine in the Error state is kept, and its state is read again at the next attempt.
  return engine_->state() != QTextToSpeech::Error;
}

void QtSpeechSynthesizer::speak(const std::string& text, const std::string& language) {
  queue_.push_back(Utterance{QString::fromStdString(text), QString::fromStdString(language)});
  if (!speaking_) startNext();
}

void QtSpeechSynthesizer::startNext() {
  if (queue_.empty()) return;
  if (!ensureEngine()) {
    // Nothing can be spoken: end every queued utterance, later, as a finished one would.
    queue_.clear();
    QTimer::singleShot(0, this, [this] { ended(); });
    return;
  }
  const Utterance next = queue_.front();
  queue_.pop_front();
  const QLocale wanted(next.language);
  for (const QLocale& locale : engine_->availableLocales()) {
    // Without an exact match of language and territory the engine keeps the locale it has.
    if (locale.language() == wanted.language() && locale.territory() == wanted.territory()) {
      engine_->setLocale(locale);
      break;
    }
  }
  // Set before say, so that a state change raised during the call still counts for this utterance.
  speaking_ = true;
  engine_->say(next.text);
}

void QtSpeechSynthesizer::stop() {
  // Emptied first: if stopping the engine reports Ready at once, startNext finds nothing to speak.
  queue_.clear();
  if (engine_ != nullptr) engine_->stop();
  // stateChanged may already have ended the utterance during the stop; the check keeps it from
  // being reported twice.
  if (speaking_) ended();
}

void QtSpeechSynthesizer::stateChanged() {
  const auto state = engine_->state();
  if (speaking_ && (state == QTextToSpeech::Ready || state == QTextToSpeech::Error)) {
    ended();
    startNext();
  }
}

void QtSpeechSynthesizer::ended() {
  speaking_ = false;
  if (onEnded_) onEnded_();
}

}  // namespace velmoran
