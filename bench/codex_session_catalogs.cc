// Codex's own files: a warm reloadIfModified of an unchanged 8 MiB session
// index (goal < 0.1 ms), a cold read of it, and scans of a sessions tree of
// 20000 rollout files (goal < 200 ms): the recent-start reader (all files
// modified within six hours, so every one passes the name and time tests)
// and the locating walk for one session without a file. Median of the runs
// beside the fastest and slowest, and peak memory.
//
// Usage: codex_session_catalogs [runs]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "catalogs/codex_recent_rollout_starts.h"
#include "catalogs/codex_rollout_locator.h"
#include "catalogs/codex_session_index.h"
#include "platform/clock.h"

namespace {

using namespace velmoran;
using namespace velmoran::catalogs;

void report(const char* label, int runs, const std::function<void()>& work) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s median %9.4f ms  min %9.4f  max %9.4f  (%d runs)\n", label, ms[ms.size() / 2], ms.front(),
              ms.back(), runs);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::string home = "/tmp/velmoran-bench-XXXXXX";
  if (!::mkdtemp(home.data())) return 1;
  std::filesystem::create_directories(home + "/.codex");
  const Instant now = SystemClock::shared().now();

  {
    std::ofstream index(home + "/.codex/session_index.jsonl");
    std::size_t written = 0;
    for (int i = 0; written < CodexSessionIndex::kMaxBytes; ++i) {
      const std::string line = R"({"id":"019a0000-0000-7000-8000-)" + std::to_string(100000000000 + i) +
                               R"(","thread_name":"修复构建中的一个问题 )" + std::to_string(i) +
                               R"(","updated_at":"2026-12-14T18:00:00.000000Z"})" + "\n";
      index << line;
      written += line.size();
    }
  }
  std::size_t threads = 0;
  report("session index, cold read (8 MiB)", runs, [&] { threads = CodexSessionIndex::read(home, now)->size(); });
  CodexSessionIndexCache cache;
  cache.reloadIfModified(home, now);
  report("session index, warm reloadIfModified", runs * 50, [&] {
    if (cache.reloadIfModified(home, now)) std::abort();
  });
  std::printf("  (%zu threads in the index)\n", threads);

  const std::string meta =
      R"({"timestamp":"2026-12-14T18:00:00.000Z","type":"session_meta","payload":{"id":"x","source":"vscode"}})"
      "\n";
  for (int day = 0; day < 20; ++day) {
    const std::string dir = home + "/.codex/sessions/2026/12/" + std::to_string(10 + day);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 1000; ++i) {
      std::ofstream(dir + "/rollout-2026-12-14T18-00-00-019a0000-0000-7000-8000-" + std::to_string(i) + ".jsonl")
          << meta;
    }
  }
  report("recent starts, sessions tree of 20000 files", runs, [&] { (void)CodexRecentRolloutStarts::read(home, now); });
  report("locating walk, 20000 files, no match", runs, [&] {
    CodexRolloutPathCache paths;
    CodexRolloutLocator::locate(home, {"0199a213-81c0-7800-8aa1-bbab2a035a53"}, paths, now);
  });

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory %ld KiB\n", usage.ru_maxrss);
  std::filesystem::remove_all(home);
  return 0;
}
