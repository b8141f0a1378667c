// Event socket throughput: lines handed to the handler per second, and the
// time from a client's connect to the handler receiving its line (p50, p99),
// for one client and for 32 clients sending at once. Each line is the size
// of a typical hook event.
//
// One client is measured twice: paced (each line sent once the previous one
// arrived: the latency of a lone hook event) and flat out (throughput, with
// lines queueing in the listen backlog).
//
//   socket_throughput [lines per client, default 5000]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "intake/unix_socket_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmoran::intake::UnixSocketServer;

// Filler shaped like an event line; the stamp in front is the client's
// clock reading just before it connects.
const std::string kBody =
    R"({"event_id":"codex:9f2c1e0b7d3a4c55b1e8a0f6d2c4b3a1","event_type":"tool_started","occurred_at":"2026-03-01T08:15:30.250Z",)"
    R"("payload":{"tool_name":"shell","hook":"PreToolUse"},"payload_digest":"sha256:3b7e0c9a4f1d2e8b6a5c7d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c",)"
    R"("project_name":"velmoran","protocol_version":1,"provider":"codex","session_id":"019a7c3e-5b2d-7f41-9c8e-2d4b6a8f0e13","source":"codex_hook"})";

struct Collector {
  std::mutex mu;
  std::condition_variable done;
  std::vector<double> latencyMicros;
  std::size_t expected = 0;
  Clock::time_point lastArrival;

  void add(std::string_view line) {
    const auto now = Clock::now();
    const long long stamp = std::atoll(std::string(line.substr(0, line.find(' '))).c_str());
    const double micros = std::chrono::duration<double, std::micro>(now.time_since_epoch()).count() -
                          static_cast<double>(stamp) / 1000.0;
    std::lock_guard lock(mu);
    latencyMicros.push_back(micros);
    lastArrival = now;
    done.notify_all();
  }
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

// `paced`: each client waits until its line has arrived before it sends the
// next, so the time measured holds no queueing behind earlier lines.
void run(const std::string& socketPath, int clients, int linesPerClient, bool paced) {
  Collector collector;
  collector.expected = static_cast<std::size_t>(clients) * static_cast<std::size_t>(linesPerClient);
  collector.latencyMicros.reserve(collector.expected);
  UnixSocketServer server(socketPath);
  if (auto started = server.start([&](std::string_view line) -> std::optional<std::string> {
        collector.add(line);
        return std::nullopt;
      });
      !started.ok()) {
    std::fprintf(stderr, "start failed: %s %s\n", started.error().description().c_str(), started.error().detail.c_str());
    std::exit(1);
  }

  std::atomic<int> failures{0};
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < linesPerClient; ++i) {
        const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
        const std::string line = std::to_string(stamp.count()) + " " + kBody;
        if (!UnixSocketServer::send(line, socketPath).ok()) {
          ++failures;
        } else if (paced) {
          std::unique_lock lock(collector.mu);
          collector.done.wait(lock, [&] { return collector.latencyMicros.size() > static_cast<std::size_t>(i); });
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::unique_lock lock(collector.mu);
  const std::size_t want = collector.expected - static_cast<std::size_t>(failures.load());
  collector.done.wait_for(lock, std::chrono::seconds(60), [&] { return collector.latencyMicros.size() >= want; });
  const double seconds = std::chrono::duration<double>(collector.lastArrival - begin).count();
  const std::size_t got = collector.latencyMicros.size();
  std::printf("%2d client(s)%s: %7zu lines in %6.3f s = %9.0f lines/s; connect-to-handler p50 %7.1f us, p99 %8.1f us"
              "; failed sends %d\n",
              clients, paced ? ", paced" : "", got, seconds, static_cast<double>(got) / seconds, percentile(collector.latencyMicros, 0.50),
              percentile(collector.latencyMicros, 0.99), failures.load());
}

}  // namespace

int main(int argc, char** argv) {
  const int linesPerClient = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  char pattern[] = "/tmp/velmoran-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string socketPath = std::string(pattern) + "/run/velmoran.sock";
  std::printf("line of %zu bytes, %d lines per client, %u CPUs\n", kBody.size() + 20, linesPerClient,
              std::thread::hardware_concurrency());
  run(socketPath, 1, linesPerClient, /*paced=*/true);
  run(socketPath, 1, linesPerClient, /*paced=*/false);
  run(socketPath, 32, linesPerClient, /*paced=*/false);
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return 0;
}
