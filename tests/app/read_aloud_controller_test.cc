/*
 * Tests ReadAloudController's path from a request through the fetch of a Codex reply to speech,
 * including stopping and failure. Most tests hold the fetch's completion and call it by hand, so
 * they choose what happens while it is outstanding. The last one uses the real reader on a worker
 * pool, whose result returns through a scheduler that the test thread then runs.
 */
#include "app/read_aloud_controller.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app_test_support.h"
#include "platform/worker_pool.h"
#include "support/fake_desktop_services.h"
#include "support/temp_home.h"

namespace velmoran::app {
namespace {

using app_test_support::session;
using fake_desktop_services::FakeSpeechSynthesizer;
using ledger::AgentSessionState;

class ReadAloudControllerTest : public ::testing::Test {
 protected:
  FakeSpeechSynthesizer voice;
  // Completions of the fetches started so far, held until a test calls one. Their number shows how
  // many requests got through.
  std::vector<std::function<void(Result<std::string, std::string>)>> fetches;
  std::vector<std::string> notices;
  // Loading and speaking, in that order, for each state change reported.
  std::vector<std::pair<bool, bool>> flags;
  ReadAloudController controller{
      voice,
      [this](std::string, double timeout, std::function<void(Result<std::string, std::string>)> done) {
        EXPECT_EQ(timeout, 15.0);
        fetches.push_back(std::move(done));
      },
      {[this](bool loading, bool speaking) { flags.emplace_back(loading, speaking); },
       [this](std::string notice) { notices.push_back(std::move(notice)); }}};
};

TEST_F(ReadAloudControllerTest, OneFetchAtATimeThenSpeaksInChinese) {
  const auto codex = session("codex", "t", AgentSessionState::Completed);
  // A session of another provider starts no fetch.
  controller.readLatestCodexReply(session("workbuddy", "w", AgentSessionState::Completed));
  EXPECT_TRUE(fetches.empty());
  controller.readLatestCodexReply(codex);
  // The first fetch is still unanswered, so this second request is dropped rather than queued.
  controller.readLatestCodexReply(codex);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(notices.back(), "正在读取当前 Codex 会话的最新完整回复…");
  fetches[0](std::string("已完成修复。"));
  EXPECT_EQ(voice.spoken, std::vector<std::string>{"已完成修复。"});
  EXPECT_EQ(voice.languages, std::vector<std::string>{"zh-CN"});
  EXPECT_EQ(flags.back(), std::make_pair(false, true));
  // Plays the synthesizer's end of utterance, which is what clears the speaking flag.
  voice.onEnded();
  EXPECT_EQ(flags.back(), std::make_pair(false, false));
}

TEST_F(ReadAloudControllerTest, StopDuringTheFetchSpeaksNothingAfterwards) {
  controller.readLatestCodexReply(session("codex", "t", AgentSessionState::Completed));
  controller.stop();
  EXPECT_EQ(flags.back(), std::make_pair(false, false));
  EXPECT_EQ(notices.back(), "已停止朗读");
  // The fetch was not withdrawn by stop, so its answer still arrives. It must neither speak nor
  // replace the stop notice.
  fetches[0](std::string("迟到的回复"));
  EXPECT_TRUE(voice.spoken.empty());
  EXPECT_EQ(notices.back(), "已停止朗读");
}

TEST_F(ReadAloudControllerTest, AReaderFailureIsShown) {
  controller.readLatestCodexReply(session("codex", "t", AgentSessionState::Completed));
  fetches[0](Err(std::string("读取 Codex 回复超时，请稍后重试。")));
  EXPECT_EQ(notices.back(), "朗读失败：读取 Codex 回复超时，请稍后重试。");
  EXPECT_EQ(flags.back(), std::make_pair(false, false));
}

// Forwards to a manual main loop and tells the test when work from another
// thread has arrived.
class SignallingScheduler final : public Scheduler {
 public:
  explicit SignallingScheduler(testing::ManualScheduler& inner) : inner_(inner) {}
  void post(std::function<void()> task) override {
    // Queued before the signal, so whoever wakes on the future finds the task waiting in the inner
    // scheduler.
    inner_.post(std::move(task));
    // A promise may be set once and throws on a second set_value, so later posts skip it.
    std::call_once(once_, [this] { posted.set_value(); });
  }
  TaskId schedule(double delay, std::function<void()> task) override { return inner_.schedule(delay, std::move(task)); }
  void cancel(TaskId id) override { inner_.cancel(id); }
  const Clock& clock() const override { return inner_.clock(); }

  std::promise<void> posted;

 private:
  testing::ManualScheduler& inner_;
  std::once_flag once_;
};

TEST(ReadAloudCodexReaderTest, AMissingCodexCommandIsShownAsTheFailure) {
  testing::ManualScheduler scheduler;
  SignallingScheduler mainThread(scheduler);
  WorkerPool pool("read-aloud-test", 1);
  testing::TempHome home;
  catalogs::CodexLatestReplyReader::Request base;
  base.path = home.path();  // no codex on this search path
  base.home = home.path();
  FakeSpeechSynthesizer voice;
  std::vector<std::string> notices;
  ReadAloudController controller(voice, ReadAloudController::codexReader(pool, mainThread, base),
                                 {{}, [&](std::string notice) { notices.push_back(std::move(notice)); }});
  controller.readLatestCodexReply(session("codex", "t-1", AgentSessionState::Completed));
  // The reader works on a real thread, so the test waits for its result to be posted before
  // running it here. The limit turns a lost answer into a failure instead of a hang.
  ASSERT_EQ(mainThread.posted.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  scheduler.runPending();
  EXPECT_EQ(notices.back(), "朗读失败：没有找到本机 Codex 命令。");
  // The state callback was left empty, so the flag is asked of the controller directly.
  EXPECT_FALSE(controller.isLoading());
  EXPECT_TRUE(voice.spoken.empty());
}

}  // namespace
}  // namespace velmoran::app
