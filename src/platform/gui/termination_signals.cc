/*
 * Carries a signal from its handler to the event loop through a non-blocking pipe. The handler
 * writes one byte, the notifier sees the read end become ready, and its slot drains the pipe and
 * calls onSignal_. The descriptors are file-wide because a handler gets no object pointer.
 */
#include "platform/gui/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace velmoran {

namespace {

// Written by the handler, so plain ints: the only state a handler may touch.
int wakeRead = -1;
int wakeWrite = -1;

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onTerminationSignal(int) {
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing is lost.
  [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
  int fds[2];
  // Without a pipe no handler is installed, and the signals keep the action they had.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  wakeRead = fds[0];
  wakeWrite = fds[1];
  notifier_ = std::make_unique<QSocketNotifier>(wakeRead, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char buffer[64];
    // Drains all waiting bytes, so three quick signals can end in one call; the non-blocking read
    // ends the loop when the pipe is empty.
    while (::read(wakeRead, buffer, sizeof buffer) > 0) {
    }
    onSignal_();
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // The default actions come back before the pipe closes, so a later signal does not write to a
  // closed descriptor.
  for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
  notifier_.reset();
  if (wakeRead >= 0) ::close(wakeRead);
  if (wakeWrite >= 0) ::close(wakeWrite);
  wakeRead = wakeWrite = -1;
}

}  // namespace velmoran
