/*
 * Checks how EventReceiverSupervisor keeps a receiver server running. Time enters as an argument
 * to start() and check(), so the schedule is stepped through without waiting. The first fixture
 * uses a scripted server that counts calls and plays back queued failures, which exposes the
 * delays and the status texts; the second runs a real server on a real socket, where health
 * depends on the socket file. In both, start() makes the first attempt itself and later check()
 * calls act once nextCheckAt() is reached.
 */
#include "intake/event_receiver_supervisor.h"

#include <unistd.h>

#include <deque>
#include <filesystem>

#include <gtest/gtest.h>

#include "intake/socket_test_support.h"
#include "intake/unix_socket_client.h"
#include "intake/unix_socket_server.h"
#include "support/temp_home.h"

namespace velmoran::intake {
namespace {

using testing::Inbox;
using Code = UnixSocketError::Code;

// A server whose health and start results the test decides.
class ScriptedServer final : public ReceiverServer {
 public:
  // An empty queue and an empty entry both mean success; a queued error is consumed by one call.
  // The handler is stored and the call counted even when the start fails, while healthy is left as
  // it was.
  Result<void, UnixSocketError> start(MessageHandler onMessage) override {
    ++starts;
    handler = std::move(onMessage);
    if (!startResults.empty()) {
      auto failure = startResults.front();
      startResults.pop_front();
      if (failure) return Err(*failure);
    }
    healthy = true;
    return {};
  }
  bool isHealthy() const override { return healthy; }
  void stop() override {
    ++stops;
    healthy = false;
  }

  std::deque<std::optional<UnixSocketError>> startResults;  // none: the start succeeds
  bool healthy = false;
  int starts = 0;
  int stops = 0;
  MessageHandler handler;
};

UnixSocketError failure(Code code, int errorNumber = 0) { return UnixSocketError{code, errorNumber, "scripted"}; }

const Instant kT0 = Instant::fromMillis(1'740'816'930'250);

class EventReceiverSupervisorTest : public ::testing::Test {
 protected:
  // The status is sampled inside the callback that starts the other backends, which shows whether
  // the receiver's first attempt came before them.
  void startAt(Instant now) {
    supervisor.start(
        now, [](std::string_view) { return std::optional<std::string>("reply"); }, [this] { ++listening; },
        [this] {
          ++otherBackends;
          statusWhenOthersStarted = supervisor.status();
        });
  }

  ScriptedServer server;
  EventReceiverSupervisor supervisor{server};
  int listening = 0;
  int otherBackends = 0;
  std::string statusWhenOthersStarted;
};

TEST_F(EventReceiverSupervisorTest, NothingHappensBeforeStart) {
  EXPECT_EQ(supervisor.status(), "事件接收器未启动");
  supervisor.check(kT0);
  EXPECT_EQ(server.starts, 0);
  EXPECT_FALSE(supervisor.nextCheckAt().has_value());
}

TEST_F(EventReceiverSupervisorTest, StartsAtOnceThenChecksEveryThirtySeconds) {
  startAt(kT0);
  EXPECT_EQ(server.starts, 1);
  EXPECT_EQ(listening, 1);
  EXPECT_EQ(otherBackends, 1);
  EXPECT_EQ(statusWhenOthersStarted, "事件接收器已就绪") << "the other backends start after the first check";
  EXPECT_EQ(supervisor.nextCheckAt(), kT0.plusSeconds(30));
  ASSERT_TRUE(server.handler);
  EXPECT_EQ(server.handler("line"), std::optional<std::string>("reply")) << "the application's handler is passed on";

  // Early checks and a second start change nothing.
  supervisor.check(kT0.plusSeconds(29.999));
  startAt(kT0.plusSeconds(1));
  EXPECT_EQ(server.starts, 1);
  EXPECT_EQ(otherBackends, 1);

  // A healthy check only moves the schedule.
  supervisor.check(kT0.plusSeconds(31));
  EXPECT_EQ(server.starts, 1);
  // This stop dates from startAt: the scripted server begins unhealthy, and an unhealthy check
  // stops the server before starting it.
  EXPECT_EQ(server.stops, 1);
  EXPECT_EQ(listening, 1);
  EXPECT_EQ(supervisor.status(), "事件接收器已就绪");
  // Counted from the late check at 31 s, not from the 30 s at which it was due.
  EXPECT_EQ(supervisor.nextCheckAt(), kT0.plusSeconds(61));

  // An unhealthy one stops and restarts, and says so to the application.
  server.healthy = false;
  supervisor.check(kT0.plusSeconds(61));
  EXPECT_EQ(server.stops, 2);
  EXPECT_EQ(server.starts, 2);
  EXPECT_EQ(listening, 2);
  EXPECT_EQ(supervisor.nextCheckAt(), kT0.plusSeconds(91));
}

TEST_F(EventReceiverSupervisorTest, FailedStartsRetryWithGrowingDelays) {
  // startAt takes the first failure and the six steps take the other six; the success and the last
  // error then serve the two checks at the end.
  for (int i = 0; i < 7; ++i) server.startResults.push_back(failure(Code::AlreadyListening));
  server.startResults.push_back(std::nullopt);
  server.startResults.push_back(failure(Code::System, 13));

  startAt(kT0);
  EXPECT_EQ(otherBackends, 1) << "other backends start even when the receiver does not";
  EXPECT_EQ(statusWhenOthersStarted, "事件接收器绑定失败：alreadyListening；2 秒后重试");

  struct Step {
    double wait;  // seconds since the previous attempt
    const char* status;
  };
  const Step steps[] = {
      {5, "事件接收器绑定失败：alreadyListening；5 秒后重试"}, {10, "事件接收器绑定失败：alreadyListening；10 秒后重试"},
      {20, "事件接收器绑定失败：alreadyListening；20 秒后重试"}, {30, "事件接收器绑定失败：alreadyListening；30 秒后重试"},
      {30, "事件接收器绑定失败：alreadyListening；30 秒后重试"}, {30, "事件接收器绑定失败：alreadyListening；30 秒后重试"},
  };
  Instant at = kT0;
  // The delay set by the attempt before the current step. With 2 s from startAt and the waits in
  // the table, the steps fall due 2, 7, 17, 37, 67 and 97 s after kT0.
  double previousDelay = 2;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.status);
    const Instant due = at.plusSeconds(previousDelay);
    supervisor.check(due.plusSeconds(-0.001));
    // One start came from startAt, so the step at index 0 expects 1; the step's own attempt is not
    // yet counted here.
    EXPECT_EQ(server.starts, 1 + static_cast<int>(&step - steps)) << "not before it is due";
    supervisor.check(due);
    EXPECT_EQ(supervisor.status(), step.status);
    EXPECT_EQ(supervisor.nextCheckAt(), due.plusSeconds(step.wait));
    at = due;
    previousDelay = step.wait;
  }
  EXPECT_EQ(listening, 0);

  // A success resets the count: the next failure waits 2 s again.
  at = at.plusSeconds(30);
  // This is 127 s after kT0, where the eighth queued result is the success.
  supervisor.check(at);
  EXPECT_EQ(supervisor.status(), "事件接收器已就绪");
  EXPECT_EQ(listening, 1);
  // A healthy server would not be started, and the ninth result would stay in the queue.
  server.healthy = false;
  at = at.plusSeconds(30);
  supervisor.check(at);
  EXPECT_EQ(supervisor.status(), "事件接收器绑定失败：system(13)；2 秒后重试");
  EXPECT_EQ(supervisor.nextCheckAt(), at.plusSeconds(2));
}

TEST_F(EventReceiverSupervisorTest, StopEndsTheScheduleAndAStartBeginsAfresh) {
  startAt(kT0);
  supervisor.stop();
  EXPECT_EQ(supervisor.status(), "事件接收器已停止");
  EXPECT_FALSE(supervisor.nextCheckAt().has_value());
  EXPECT_FALSE(server.healthy);
  const int starts = server.starts;
  supervisor.check(kT0.plusSeconds(100));
  EXPECT_EQ(server.starts, starts);
  EXPECT_EQ(supervisor.status(), "事件接收器已停止");

  // Unlike a repeated start while running, a start after stop() runs the first attempt and the
  // other backends' callback again.
  startAt(kT0.plusSeconds(200));
  EXPECT_EQ(server.starts, starts + 1);
  EXPECT_EQ(otherBackends, 2);
  EXPECT_EQ(supervisor.status(), "事件接收器已就绪");
}

// The same supervisor driving a real server on a real socket.
class EventReceiverSupervisorSocketTest : public ::testing::Test {
 protected:
  velmoran::testing::TempHome home;
  // Initialised from home, which must therefore stay declared above it.
  std::string path = home.paths().socketPath();
  Inbox inbox;
  int listening = 0;
};

TEST_F(EventReceiverSupervisorSocketTest, ARemovedSocketFileIsRestoredAtTheNextCheck) {
  UnixSocketServer server(path);
  EventReceiverSupervisor supervisor(server);
  supervisor.start(kT0, inbox.handler(), [this] { ++listening; }, nullptr);
  ASSERT_EQ(supervisor.status(), "事件接收器已就绪");
  ASSERT_TRUE(UnixSocketClient::send("first", path).ok());
  EXPECT_EQ(inbox.waitFor(1).back(), "first");

  // The listening descriptor stays open after the unlink, but no client can reach it by path, so
  // health has to take the file into account.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  supervisor.check(kT0.plusSeconds(30));
  EXPECT_EQ(listening, 2);
  EXPECT_TRUE(server.isHealthy());
  ASSERT_TRUE(UnixSocketClient::send("second", path).ok());
  EXPECT_EQ(inbox.waitFor(2).back(), "second");

  supervisor.stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(EventReceiverSupervisorSocketTest, AnotherListenerKeepsItRetryingUntilItGoes) {
  auto other = std::make_unique<UnixSocketServer>(path);
  ASSERT_TRUE(other->start(inbox.handler()).ok());

  UnixSocketServer server(path);
  EventReceiverSupervisor supervisor(server);
  supervisor.start(kT0, inbox.handler(), [this] { ++listening; }, nullptr);
  EXPECT_EQ(supervisor.status(), "事件接收器绑定失败：alreadyListening；2 秒后重试");
  supervisor.check(kT0.plusSeconds(2));
  EXPECT_EQ(supervisor.status(), "事件接收器绑定失败：alreadyListening；5 秒后重试");
  EXPECT_EQ(listening, 0);
  EXPECT_TRUE(other->isHealthy()) << "the retries leave the other listener alone";

  other.reset();  // stops and removes its socket
  // The second failure came at 2 s and set a delay of 5 s, so this retry is due at 7 s.
  supervisor.check(kT0.plusSeconds(7));
  EXPECT_EQ(supervisor.status(), "事件接收器已就绪");
  EXPECT_EQ(listening, 1);
  ASSERT_TRUE(UnixSocketClient::send("ours now", path).ok());
  EXPECT_EQ(inbox.waitFor(1).back(), "ours now");
}

}  // namespace
}  // namespace velmoran::intake
