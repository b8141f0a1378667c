/*
 * Drives a borrowed server through check(), which either confirms it is healthy or stops and
 * starts it, then sets the next due time from the result. start() stores the callbacks and runs
 * the first check; stop() undoes both. There is no locking, so calls must not overlap.
 */
#include "intake/event_receiver_supervisor.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace velmoran::intake {

namespace {

constexpr int kLastDelayIndex = static_cast<int>(std::size(EventReceiverSupervisor::kRetryDelaySeconds)) - 1;

}  // namespace

EventReceiverSupervisor::EventReceiverSupervisor(ReceiverServer& server) : server_(server) {}

void EventReceiverSupervisor::start(Instant now, MessageHandler onMessage, std::function<void()> nowListening,
                                    const std::function<void()>& startOtherBackends) {
  if (started_) return;
  started_ = true;
  // Stored before check(), which passes one to the server and calls the other.
  onMessage_ = std::move(onMessage);
  onListening_ = std::move(nowListening);
  check(now);
  if (startOtherBackends) startOtherBackends();
}

void EventReceiverSupervisor::check(Instant now) {
  if (!started_) return;
  if (nextCheckAt_ && now < *nextCheckAt_) return;
  if (server_.isHealthy()) {
    nextCheckAt_ = now.plusSeconds(kHealthCheckSeconds);
    return;
  }
  // Listening but with its file removed or replaced counts as down too: only
  // a fresh start gives the helper a socket to reach again.
  server_.stop();
  const auto started = server_.start(onMessage_);
  if (started.ok()) {
    failureCount_ = 0;
    status_ = "事件接收器已就绪";
    nextCheckAt_ = now.plusSeconds(kHealthCheckSeconds);
    if (onListening_) onListening_();
    return;
  }
  // Failures in a row wait 2, 5, 10, 20, 30, then 30 s again: the index stops at 4, the last
  // element.
  const double delay = kRetryDelaySeconds[std::min(failureCount_, kLastDelayIndex)];
  failureCount_ = std::min(failureCount_ + 1, kLastDelayIndex);
  status_ = "事件接收器绑定失败：" + started.error().description() + "；" +
            std::to_string(static_cast<long long>(std::llround(delay))) + " 秒后重试";
  nextCheckAt_ = now.plusSeconds(delay);
}

void EventReceiverSupervisor::stop() {
  started_ = false;
  onMessage_ = nullptr;
  onListening_ = nullptr;
  // With no due time left, the check inside a later start() runs at once.
  nextCheckAt_.reset();
  server_.stop();
  status_ = "事件接收器已停止";
}

}  // namespace velmoran::intake
