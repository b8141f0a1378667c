#pragma once

#include <functional>
#include <optional>
#include <string>

#include "intake/receiver_server.h"
#include "platform/instant.h"

namespace velmoran::intake {

// Keeps the application's event receiver listening for the life of the
// process: starts it, checks its health on a schedule, restarts it after a
// failure with a growing delay, and keeps the one-line status the
// application shows for it. No failure leaves it; the receiver is never
// given up.
//
// Owns no thread and no clock: the application's main thread calls every
// operation, passes the current time in, sleeps until nextCheckAt() between
// checks and stops calling once nextCheckAt() is none.
class EventReceiverSupervisor {
 public:
  using MessageHandler = ReceiverServer::MessageHandler;

  // Checks after a healthy check or a successful (re)start.
  static constexpr double kHealthCheckSeconds = 30;
  // Waits after the 1st, 2nd, ... failed start in a row; the last repeats.
  static constexpr double kRetryDelaySeconds[] = {2, 5, 10, 20, 30};

  // `server` is borrowed and must outlive the supervisor.
  explicit EventReceiverSupervisor(ReceiverServer& server);

  // First call only (again after stop()): keeps `onMessage` for every start
  // of the server and `nowListening` to call after each successful one, runs
  // one check at once, then calls `startOtherBackends` whether that check
  // got the server going or not. Later calls do nothing.
  void start(Instant now, MessageHandler onMessage, std::function<void()> nowListening,
             const std::function<void()>& startOtherBackends);
  // Does nothing before start, after stop, or before nextCheckAt(). A
  // healthy server is left alone; any other is stopped and started again.
  void check(Instant now);
  // Drops the callbacks and the schedule and stops the server, which removes
  // its socket file if it is still the one it bound.
  void stop();

  // "事件接收器未启动", "事件接收器已就绪", "事件接收器绑定失败：<error>；<N> 秒后重试"
  // or "事件接收器已停止".
  const std::string& status() const { return status_; }
  // When check() is next due; none when nothing is scheduled.
  std::optional<Instant> nextCheckAt() const { return nextCheckAt_; }

 private:
  ReceiverServer& server_;
  bool started_ = false;
  MessageHandler onMessage_;
  std::function<void()> onListening_;
  int failureCount_ = 0;  // failed starts in a row, 0 to 4
  std::optional<Instant> nextCheckAt_;
  std::string status_ = "事件接收器未启动";
};

}  // namespace velmoran::intake
