/*
 * Runs real /bin/sh children to pin down how a ChildProcess is started, waited for, terminated and
 * destroyed, then checks how BlockingIO moves work to a pool and its result back. The shell
 * scripts report on themselves through stdout, which the helpers read under a poll timeout, while
 * exit status comes from the child's monitor. Tests with a grandchild read its pid first, which
 * also tells them the script has got that far. The BlockingIO tests use a ManualScheduler as the
 * main thread, so a result arrives only when runPending is called.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/blocking_io.h"
#include "platform/worker_pool.h"
#include "support/manual_scheduler.h"

namespace velmoran {
namespace {

// The environment is exactly these two entries, so a script sees nothing of the test runner's own
// variables.
std::unique_ptr<ChildProcess> startShell(const std::string& script) {
  auto child = ChildProcess::start({"/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin", "ONLY=this"}});
  EXPECT_TRUE(child.ok());
  return child.ok() ? std::move(child).value() : nullptr;
}

// Reads the child's output until its end (the pipe is non-blocking).
std::string readAll(ChildProcess& child) {
  std::string out;
  for (;;) {
    pollfd p{child.outputFd(), POLLIN, 0};
    // Waits at most 20 seconds for each piece of output; on a timeout the caller gets what was
    // read so far.
    if (::poll(&p, 1, 20000) <= 0) return out;
    char buffer[4096];
    const ssize_t n = ::read(child.outputFd(), buffer, sizeof buffer);
    if (n == 0) return out;
    // A failed read (n < 0), such as one with nothing to read yet, adds nothing and goes back to
    // poll.
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads one line of the child's output.
std::string readLine(ChildProcess& child) {
  std::string out;
  while (out.empty() || out.back() != '\n') {
    pollfd p{child.outputFd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return out;
    char c;
    // Reads one byte at a time so that nothing after the line break is taken from the pipe.
    if (::read(child.outputFd(), &c, 1) == 1) out += c;
  }
  return out;
}

// Polls a pidfd, which becomes readable when the process ends. Unlike waitpid this also works for
// grandchildren. A pid that can't be opened counts as ended, and ms = 0 only looks without
// waiting.
bool processEnds(int pid, int ms) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, ms) > 0;
  ::close(fd);
  return ended;
}

TEST(ChildProcessTest, RunsInItsOwnGroupWithOnlyTheGivenEnvironment) {
  // Field 5 of /proc/PID/stat is the process group. It must equal the shell's own pid, which shows
  // that the child leads its group.
  auto child = startShell("env; cut -d' ' -f5 /proc/$$/stat; echo $$");
  const std::string out = readAll(*child);
  const int pid = child->monitor().pid();
  // PWD is set by the shell itself, not passed in.
  EXPECT_EQ(out, "PATH=/usr/bin:/bin\nONLY=this\nPWD=" + std::filesystem::current_path().string() + "\n" +
                     std::to_string(pid) + "\n" + std::to_string(pid) + "\n");
  EXPECT_EQ(child->monitor().waitSync(20), 0);
}

TEST(ChildProcessTest, InheritsOnlyItsStandardDescriptors) {
  // Without close-on-exec this descriptor would survive exec, so it is missing from the listing
  // only if starting a child keeps it out.
  const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leaked, 0);
  auto child = startShell("ls /proc/$$/fd");
  const std::string out = readAll(*child);
  ::close(leaked);
  EXPECT_EQ(out, "0\n1\n2\n");
}

TEST(ChildProcessTest, ReportsExitStatusOnceToEveryWaiter) {
  // The shell blocks in read until its input is closed, so it is surely still running during the
  // first two waits.
  auto child = startShell("read line; exit 3");
  auto& monitor = child->monitor();
  EXPECT_EQ(monitor.waitSync(0), std::nullopt);
  EXPECT_EQ(monitor.waitSync(-1), std::nullopt);
  // Both waiters must get 3: the status is kept for everyone, not consumed by whoever sees it
  // first.
  auto first = std::async(std::launch::async, [&] { return monitor.waitSync(20); });
  auto second = std::async(std::launch::async, [&] { return monitor.waitSync(20); });
  child->closeInput();
  EXPECT_EQ(first.get(), 3);
  EXPECT_EQ(second.get(), 3);
  monitor.noteExitedIfNeeded();
  EXPECT_EQ(monitor.status(), 3);
  EXPECT_EQ(monitor.waitSync(0), 3);
}

TEST(ChildProcessTest, TerminationKillsAChildThatIgnoresSigtermAndItsGrandchildren) {
  // An ignored signal stays ignored across fork and exec, so sleep is as deaf to SIGTERM as the
  // shell. The pid is printed after the trap is set, so reading it proves the trap is in place.
  auto child = startShell("trap '' TERM; sleep 1000 & echo $!; wait; wait");
  const int grandchild = std::stoi(readLine(*child));
  child->monitor().terminateAndWaitSync(0.2);
  // Death by a signal is reported as the bare signal number, 9 here, not as the shell's 128 + 9.
  EXPECT_EQ(child->monitor().status(), SIGKILL);
  EXPECT_TRUE(processEnds(grandchild, 20000));
}

TEST(ChildProcessTest, AGrandchildLeftAfterTheLeaderExitsIsEnded) {
  // The shell exits by itself while sleep, which ignores SIGTERM, lives on in the background. No
  // terminate call follows, so waiting for the leader must be enough to end the rest.
  auto child = startShell("trap '' TERM; sleep 1000 & echo $!; exec 1>&-; exit 0");
  const int grandchild = std::stoi(readLine(*child));
  EXPECT_EQ(child->monitor().waitSync(20), 0);
  EXPECT_TRUE(processEnds(grandchild, 20000));
}

TEST(ChildProcessTest, TerminatingAnExitedChildSendsNothing) {
  auto child = startShell("exit 0");
  EXPECT_EQ(child->monitor().waitSync(20), 0);
  child->monitor().terminateAndWaitSync(5);
  // The status stays the exit code 0; a late terminate must not replace it with a signal number.
  EXPECT_EQ(child->monitor().status(), 0);
}

TEST(ChildProcessTest, DestroyingARunningChildEndsAndReapsIt) {
  auto child = startShell("sleep 1000");
  const int pid = child->monitor().pid();
  child.reset();
  // A timeout of 0 suffices because the destructor has to finish the job before it returns.
  EXPECT_TRUE(processEnds(pid, 0));
  // Signal 0 only probes. A zombie would still be found, so ESRCH shows that the child was reaped
  // too.
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: the number is free
  EXPECT_EQ(errno, ESRCH);
}

// The loop writes 74,890 bytes and the ending 7 more, over the 65,536 a Linux pipe holds by
// default.
TEST(ChildProcessTest, KeepsTheEndOfALongErrorStreamAndNeverBlocksOnIt) {
  // Far more than a pipe holds: a child whose stderr were not read would
  // block and never exit.
  auto child = ChildProcess::start(
      {"/bin/sh", {"-c", "i=0; while [ $i -lt 4000 ]; do echo \"line $i of noise\" >&2; i=$((i+1)); done; "
                         "printf 'the end' >&2; exit 4"},
       {"PATH=/usr/bin:/bin"}, /*quiet=*/true, /*errorTailBytes=*/64});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ((*child)->waitKeepingErrorTail(60), 4);
  EXPECT_EQ((*child)->errorTail().size(), 64u);
  EXPECT_TRUE((*child)->errorTail().ends_with("line 3999 of noise\nthe end")) << (*child)->errorTail();
}

TEST(ChildProcessTest, AGrandchildHoldingTheErrorStreamDoesNotHoldUpTheWait) {
  auto child = ChildProcess::start({"/bin/sh", {"-c", "sleep 1000 & echo failed >&2; exit 2"}, {"PATH=/usr/bin:/bin"},
                                    /*quiet=*/true, /*errorTailBytes=*/64});
  ASSERT_TRUE(child.ok());
  // The group goes with the leader, so the stream ends as soon as it exits.
  EXPECT_EQ((*child)->waitKeepingErrorTail(60), 2);
  EXPECT_EQ((*child)->errorTail(), "failed\n");

  // Here the leader itself outlives the wait: the result is empty, yet what it had written by then
  // is kept.
  auto hanging = ChildProcess::start(
      {"/bin/sh", {"-c", "echo started >&2; sleep 1000"}, {"PATH=/usr/bin:/bin"}, /*quiet=*/true, 64});
  ASSERT_TRUE(hanging.ok());
  EXPECT_EQ((*hanging)->waitKeepingErrorTail(0.3), std::nullopt);
  EXPECT_EQ((*hanging)->errorTail(), "started\n");
}

TEST(ChildProcessTest, AMissingExecutableIsAnError) {
  auto child = ChildProcess::start({"/nonexistent/velmoran", {}, {}});
  ASSERT_FALSE(child.ok());
  // The failed exec is reported by start itself as an errno value, not later as an exit status.
  EXPECT_EQ(child.error(), ENOENT);
}

TEST(BlockingIOTest, RunsOffTheCallingThreadAndHandsTheResultToTheMainThread) {
  WorkerPool pool("blocking-io-test", 1);
  testing::ManualScheduler mainThread;
  std::promise<std::thread::id> worker;
  std::optional<int> delivered;
  BlockingIO::run(
      pool, mainThread,
      [&] {
        worker.set_value(std::this_thread::get_id());
        return 42;
      },
      [&](int value) { delivered = value; });
  auto future = worker.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  // With a single worker this empty task runs after the first one, so once it is done the result
  // has been posted.
  pool.submit([] {}).wait();  // the result is posted before the task ends
  EXPECT_FALSE(delivered);
  mainThread.runPending();
  EXPECT_EQ(delivered, 42);
}

TEST(BlockingIOTest, AStoppedPoolAnswersWithTheStoppedValueOnTheMainThread) {
  WorkerPool pool("blocking-io-test", 1);
  pool.shutdown();
  testing::ManualScheduler mainThread;
  bool worked = false;
  std::vector<int> delivered;
  const auto work = [&] {
    worked = true;
    return 42;
  };
  const auto done = [&](int value) { delivered.push_back(value); };
  BlockingIO::run(pool, mainThread, work, done, -1);
  // Without a stopped value a stopped pool gives no answer at all, so only the -1 of the call
  // above is delivered.
  BlockingIO::run(pool, mainThread, work, done);
  EXPECT_TRUE(delivered.empty()) << "answered from inside the call";
  mainThread.runPending();
  EXPECT_FALSE(worked);
  EXPECT_EQ(delivered, std::vector<int>{-1});
}

}  // namespace
}  // namespace velmoran
