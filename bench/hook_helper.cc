// Measures what the hook helper costs an agent per tool call: the wall time
// from starting `velmoran --codex-hook` with a typical PreToolUse payload to
// its exit, with the application's event socket listening, against a bare
// C process that only prints {"continue":true} (no C++ runtime: the floor of
// any process an agent starts). Runs alternate between the two, so load from
// elsewhere on the machine hits both alike. Reports the median, 90th
// percentile and peak resident memory of each side by side, and the ratios.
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
#include <optional>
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

// The temporary home goes whatever way the benchmark ends.
struct TempFolder {
  std::string path;
  ~TempFolder() {
    std::error_code ignored;  // a folder that cannot go is not worth failing the report for
    std::filesystem::remove_all(path, ignored);
  }
};

std::optional<Sample> runOnce(const std::vector<std::string>& command, const std::string& home,
                              const std::string& input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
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
  // The payload is far below a pipe's buffer, so this never blocks. The bare
  // baseline exits without reading: EPIPE (or a short write) is expected.
  (void)::write(in[1], input.data(), input.size());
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
    return std::nullopt;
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
  const TempFolder cleanup{home};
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
  std::vector<double> helperTimes, bareTimes;
  long helperRss = 0, bareRss = 0;
  // The first ten of each warm the page cache and the loader and are not kept.
  for (int i = -10; i < runs; ++i) {
    const auto h = runOnce(helper, home, kPayload);
    const auto b = runOnce(bare, home, kPayload);
    if (!h || !b) return 1;
    if (!h->out.empty()) {
      std::fprintf(stderr, "the helper printed %s after PreToolUse\n", h->out.c_str());
      return 1;
    }
    if (i < 0) continue;
    helperTimes.push_back(h->seconds);
    helperRss = std::max(helperRss, h->maxRssKiB);
    bareTimes.push_back(b->seconds);
    bareRss = std::max(bareRss, b->maxRssKiB);
  }
  server.stop();

  const double helperMedian = percentile(helperTimes, 0.5);
  const double bareMedian = percentile(bareTimes, 0.5);
  std::printf("runs each, interleaved: %d (events received: %d)\n", runs, received.load());
  std::printf("%-22s %10s %10s %14s\n", "", "median ms", "p90 ms", "peak RSS KiB");
  std::printf("%-22s %10.3f %10.3f %14ld\n", "velmoran --codex-hook", helperMedian * 1e3,
              percentile(helperTimes, 0.9) * 1e3, helperRss);
  std::printf("%-22s %10.3f %10.3f %14ld\n", "minimal C ack", bareMedian * 1e3, percentile(bareTimes, 0.9) * 1e3,
              bareRss);
  std::printf("ratio                  %10.2f %10.2f %14.2f   (goals: median at most 1.50, helper peak RSS under 4096 KiB)\n",
              helperMedian / bareMedian, percentile(helperTimes, 0.9) / percentile(bareTimes, 0.9),
              static_cast<double>(helperRss) / static_cast<double>(std::max(1L, bareRss)));
  return 0;
}
