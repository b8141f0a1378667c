#pragma once

#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>

#include <functional>
#include <memory>

namespace velmoran {

// SIGTERM, SIGINT and SIGHUP as a call on the main thread: the handler only
// writes a byte to a pipe, and the event loop reads it and calls
// `onSignal`, so the orderly shutdown never runs inside a signal handler.
// One instance per process, created on the main thread.
class TerminationSignals final : public QObject {
 public:
  explicit TerminationSignals(std::function<void()> onSignal);
  ~TerminationSignals() override;

 private:
  std::function<void()> onSignal_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace velmoran
