// Measures what the hook helper costs an agent per tool call: the wall time
// from starting `velmoran --codex-hook` with a typical PreToolUse payload to
// its exit, with the application's event socket listening, against a bare
// C++ process that only prints {"continue":true}. Reports the median and
// 90th percentile of each, their ratio and the helper's peak resident memory.
//
//   hook_helper [runs]        (default 300 runs of each, interleaved)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "intake/unix_socket_server.h"
#include "platform/app_paths.h"
#include "platform/private_files.h"

namespace {

constexpr const char* kPayload =
    R"({"session_id":"019a3c1e-7d2b-7c41-9e0a-2f6d8b1c4e57","turn_id":"019a3c1e-8f00-7aa1-b2c3-d4e5f6a7b8c9",)"
    R"("transcript_path":"/home/me/.codex/sessions/2025/03/01/rollout-2025-03-01T08-15-30-019a3c1e.jsonl",)"
    R"("cwd":"/home/me/src/velmoran","hook_event_name":"PreToolUse","model":"gpt-5-codex",)"
    R"("permission_mode":"default","tool_name":"Bash","tool_use_id":"call_Qe8r2sX1vL0pT5nK3mJ7",)"
    R"("tool_input":{"command":"cmake --build build -j 8 && ctest --output-on-failure","timeout":120000,)"
    R"("description":"Build and run the test suite"}})";

struct Sample {
  double seconds = 0;
  long maxRssKiB = 0;
  std::string out;
};

Sample runOnce(const std::vector<std::string>& command, const std::string& home, const std::string& input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string homeVar = "HOME=" + home;
  char* envp[] = {homeVar.data(), nullptr};

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The payload is far below a pipe's buffer, so this never blocks.
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  ::close(in[1]);
  Sample sample;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) sample.out.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  sample.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sample.maxRssKiB = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s did not exit with 0\n", command[0].c_str());
    std::exit(1);
  }
  return sample;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  // The bare baseline never reads its input; writing it must not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  char home[] = "/tmp/velmoran-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  const auto paths = velmoran::AppPaths::forHome(home);

  std::atomic<int> received{0};
  velmoran::intake::UnixSocketServer server(paths.socketPath());
  if (!server.start([&](std::string_view) -> std::optional<std::string> {
        ++received;
        return std::nullopt;
      }).ok()) {
    std::fprintf(stderr, "cannot listen on %s\n", paths.socketPath().c_str());
    return 1;
  }

  const std::vector<std::string> helper = {VELMORAN_BINARY_PATH, "--codex-hook"};
  const std::vector<std::string> bare = {MINIMAL_ACK_PATH};
  // Warm the page cache and the dynamic loader's caches for both.
  for (int i = 0; i < 10; ++i) {
    runOnce(helper, home, kPayload);
    runOnce(bare, home, kPayload);
  }
  std::vector<double> helperTimes, bareTimes;
  long helperRss = 0, bareRss = 0;
  for (int i = 0; i < runs; ++i) {
    const auto h = runOnce(helper, home, kPayload);
    if (!h.out.empty()) {
      std::fprintf(stderr, "the helper printed %s after PreToolUse\n", h.out.c_str());
      return 1;
    }
    helperTimes.push_back(h.seconds);
    helperRss = std::max(helperRss, h.maxRssKiB);
    const auto b = runOnce(bare, home, kPayload);
    bareTimes.push_back(b.seconds);
    bareRss = std::max(bareRss, b.maxRssKiB);
  }
  server.stop();

  const double helperMedian = percentile(helperTimes, 0.5);
  const double bareMedian = percentile(bareTimes, 0.5);
  std::printf("runs each:            %d (events received: %d)\n", runs, received.load());
  std::printf("velmoran --codex-hook median %.3f ms, p90 %.3f ms, peak RSS %ld KiB\n", helperMedian * 1e3,
              percentile(helperTimes, 0.9) * 1e3, helperRss);
  std::printf("minimal C++ ack       median %.3f ms, p90 %.3f ms, peak RSS %ld KiB\n", bareMedian * 1e3,
              percentile(bareTimes, 0.9) * 1e3, bareRss);
  std::printf("ratio of medians      %.2f (goal: at most 2.00); helper peak memory goal: under 10240 KiB\n",
              helperMedian / bareMedian);
  std::error_code ignored;  // a leftover temp folder is not worth failing the report for
  std::filesystem::remove_all(home, ignored);
  return 0;
}
