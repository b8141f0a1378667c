// Event socket cost: CPU time the server spends per line and the time from
// a client's connect to the handler receiving its line, for UnixSocketServer
// and for a minimal single-thread epoll server written here (the floor:
// accept, read, close, nothing checked). Each server runs in a process of its
// own, so its CPU time is read from the kernel's account of that process.
// Each line is the size of a typical hook event.
//
// Two loads, like hook helpers really arrive:
// - rounds: 32 clients connect at once, then the next round after a pause;
// - steady: 200 clients together send a fixed 1,000 lines/s.
// (Clients firing back to back would measure the listen queue, not the
// server.)
//
//   socket_throughput [rounds, default 300] [steady seconds, default 5]
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "intake/unix_socket_client.h"
#include "intake/unix_socket_io.h"
#include "intake/unix_socket_server.h"
#include "platform/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmoran::UniqueFd;
using velmoran::intake::UnixSocketClient;
using velmoran::intake::UnixSocketServer;

// Filler shaped like an event line; the stamp in front is the client's
// clock reading just before it connects.
const std::string kBody =
    R"({"event_id":"codex:9f2c1e0b7d3a4c55b1e8a0f6d2c4b3a1","event_type":"tool_started","occurred_at":"2026-03-01T08:15:30.250Z",)"
    R"("payload":{"tool_name":"shell","hook":"PreToolUse"},"payload_digest":"sha256:3b7e0c9a4f1d2e8b6a5c7d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c",)"
    R"("project_name":"velmoran","protocol_version":1,"provider":"codex","session_id":"019a7c3e-5b2d-7f41-9c8e-2d4b6a8f0e13","source":"codex_hook"})";

// What both servers' handlers do with a line: the same work on each side.
struct Collector {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<double> latencyMicros;
  // Wakes the waiting reporter only once every line is in, so it adds no
  // context switch per line to the server's account.
  std::atomic<std::uint64_t> expected{~std::uint64_t{0}};

  void add(std::string_view line) {
    const auto now = Clock::now();
    const long long stamp = std::atoll(std::string(line.substr(0, line.find(' '))).c_str());
    const double micros = std::chrono::duration<double, std::micro>(now.time_since_epoch()).count() -
                          static_cast<double>(stamp) / 1000.0;
    std::lock_guard lock(mu);
    latencyMicros.push_back(micros);
    if (latencyMicros.size() >= expected.load()) changed.notify_all();
  }
};

// The floor: one thread, one epoll, accept until EAGAIN, read what is there,
// hand the line on, close. No peer check, no deadline, no cap.
class MinimalEpollServer {
 public:
  bool start(const std::string& path, std::function<void(std::string_view)> onLine) {
    onLine_ = std::move(onLine);
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener_.valid() || velmoran::intake::bindSocket(listener_.get(), path) != 0 ||
        ::listen(listener_.get(), 32) != 0) {
      return false;
    }
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    add(listener_.get(), EPOLLIN);
    add(wake_.get(), EPOLLIN);
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void stop() {
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void add(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
  }

  // True when the connection is done with (line handed on or failed).
  bool readFrom(int fd, std::string& line) {
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) return errno != EAGAIN;
      if (n == 0) {
        if (!line.empty()) onLine_(line);
        return true;
      }
      const std::string_view got(buffer, static_cast<std::size_t>(n));
      const auto newline = got.find('\n');
      line.append(got.substr(0, newline));
      if (newline != std::string_view::npos) {
        onLine_(line);
        return true;
      }
    }
  }

  void run() {
    epoll_event events[64];
    while (true) {
      const int n = ::epoll_wait(epoll_.get(), events, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_.get()) return;
        if (fd == listener_.get()) {
          while (true) {
            const int connection = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (connection < 0) break;
            std::string line;
            if (readFrom(connection, line)) {
              ::close(connection);
            } else {
              pending_[connection] = std::move(line);
              add(connection, EPOLLIN);
            }
          }
          continue;
        }
        if (readFrom(fd, pending_[fd])) {
          pending_.erase(fd);
          ::close(fd);
        }
      }
    }
  }

  std::function<void(std::string_view)> onLine_;
  UniqueFd listener_, epoll_, wake_;
  std::map<int, std::string> pending_;
  std::thread thread_;
};

enum class ServerKind { velmoran, minimalEpoll };

bool readExactly(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The server process: says it is ready, learns how many lines were sent,
// waits for them (at most 20 s), and sends back every latency it measured.
[[noreturn]] void serveInChild(ServerKind kind, const std::string& path, int control, int results) {
  Collector collector;
  collector.latencyMicros.reserve(1 << 16);
  UnixSocketServer server(path);
  MinimalEpollServer floor;
  const bool started = kind == ServerKind::velmoran
                           ? server
                                 .start([&](std::string_view line) -> std::optional<std::string> {
                                   collector.add(line);
                                   return std::nullopt;
                                 })
                                 .ok()
                           : floor.start(path, [&](std::string_view line) { collector.add(line); });
  const char ready = started ? 'y' : 'n';
  (void)velmoran::writeAll(results, std::string_view(&ready, 1));
  std::uint64_t expected = 0;
  if (!started || !readExactly(control, &expected, sizeof expected)) ::_exit(1);
  {
    std::unique_lock lock(collector.mu);
    collector.expected = expected;
    collector.changed.wait_for(lock, std::chrono::seconds(20), [&] { return collector.latencyMicros.size() >= expected; });
  }
  if (kind == ServerKind::velmoran) {
    server.stop();
  } else {
    floor.stop();
  }
  std::lock_guard lock(collector.mu);
  const std::uint64_t count = collector.latencyMicros.size();
  (void)velmoran::writeAll(results, std::string_view(reinterpret_cast<const char*>(&count), sizeof count));
  (void)velmoran::writeAll(results, std::string_view(reinterpret_cast<const char*>(collector.latencyMicros.data()),
                                                     count * sizeof(double)));
  ::_exit(0);
}

struct Outcome {
  std::size_t lines = 0;
  int failedSends = 0;
  double cpuMicrosPerLine = 0;
  double p50 = 0, p99 = 0;
};

struct Sends {
  std::uint64_t ok = 0;
  int failed = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Runs `clients` in this process against a server of `kind` in a child.
// Forks before any client thread exists, so the child starts clean.
Outcome measure(ServerKind kind, const std::string& path, const std::function<Sends()>& clients) {
  int control[2], results[2];
  if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(results, O_CLOEXEC) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child == 0) serveInChild(kind, path, control[0], results[1]);
  ::close(control[0]);
  ::close(results[1]);
  char ready = 0;
  if (!readExactly(results[0], &ready, 1) || ready != 'y') {
    std::fprintf(stderr, "the server did not start on %s\n", path.c_str());
    std::exit(1);
  }
  const Sends sends = clients();
  (void)velmoran::writeAll(control[1], std::string_view(reinterpret_cast<const char*>(&sends.ok), sizeof sends.ok));
  std::uint64_t count = 0;
  std::vector<double> latencies;
  if (readExactly(results[0], &count, sizeof count)) {
    latencies.resize(count);
    if (!readExactly(results[0], latencies.data(), count * sizeof(double))) latencies.clear();
  }
  ::close(control[1]);
  ::close(results[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const double cpuMicros = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec));
  Outcome outcome;
  outcome.lines = latencies.size();
  outcome.failedSends = sends.failed;
  outcome.cpuMicrosPerLine = cpuMicros / static_cast<double>(std::max<std::size_t>(1, latencies.size()));
  outcome.p50 = percentile(latencies, 0.50);
  outcome.p99 = percentile(latencies, 0.99);
  return outcome;
}

std::string stampedLine() {
  const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
  return std::to_string(stamp.count()) + " " + kBody;
}

// Runs `clients` threads that each send `linesEach` lines, calling
// `beforeLine(client, index)` before each (to pace them).
Sends sendFrom(const std::string& path, int clients, int linesEach,
               const std::function<void(int client, int index)>& beforeLine) {
  std::atomic<std::uint64_t> ok{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < linesEach; ++i) {
        beforeLine(c, i);
        if (UnixSocketClient::send(stampedLine(), path).ok()) {
          ++ok;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return {ok.load(), failed.load()};
}

// 32 clients connect at the same moment; the next round starts after a
// pause long enough for the server to be idle again.
Sends rounds(const std::string& path, int roundCount) {
  constexpr int kClients = 32;
  std::barrier start(kClients, []() noexcept { std::this_thread::sleep_for(std::chrono::milliseconds(3)); });
  return sendFrom(path, kClients, roundCount, [&](int, int) { start.arrive_and_wait(); });
}

// 200 clients, each sending 5 lines/s, spread evenly: 1,000 lines/s in all.
Sends steady(const std::string& path, int seconds) {
  constexpr int kClients = 200;
  constexpr auto kPeriod = std::chrono::milliseconds(200);
  const auto begin = Clock::now() + std::chrono::milliseconds(50);
  return sendFrom(path, kClients, seconds * 5, [&](int client, int index) {
    std::this_thread::sleep_until(begin + kPeriod * index + std::chrono::microseconds(1000 * client));
  });
}

void report(const char* load, const Outcome& ours, const Outcome& floor) {
  const auto row = [](const char* name, const Outcome& o) {
    std::printf("  %-18s %7zu lines  CPU %6.2f us/line  connect-to-handler p50 %7.1f us  p99 %8.1f us  failed %d\n",
                name, o.lines, o.cpuMicrosPerLine, o.p50, o.p99, o.failedSends);
  };
  std::printf("%s\n", load);
  row("UnixSocketServer", ours);
  row("minimal epoll", floor);
  std::printf("  ratio of CPU per line %.2f (goal: at most 1.50)\n", ours.cpuMicrosPerLine / floor.cpuMicrosPerLine);
}

}  // namespace

int main(int argc, char** argv) {
  const int roundCount = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int steadySeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  char folder[] = "/tmp/velmoran-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string path = std::string(folder) + "/run/velmoran.sock";
  std::filesystem::create_directories(std::string(folder) + "/run");
  std::printf("line of %zu bytes, %u CPUs\n", kBody.size() + 20, std::thread::hardware_concurrency());

  // Each pair runs back to back so both see the same machine load.
  const auto roundsOf = [&] { return rounds(path, roundCount); };
  const Outcome roundsOurs = measure(ServerKind::velmoran, path, roundsOf);
  const Outcome roundsFloor = measure(ServerKind::minimalEpoll, path, roundsOf);
  std::filesystem::remove(path);
  report(("32 clients at once, " + std::to_string(roundCount) + " rounds:").c_str(), roundsOurs, roundsFloor);

  const auto steadyOf = [&] { return steady(path, steadySeconds); };
  const Outcome steadyOurs = measure(ServerKind::velmoran, path, steadyOf);
  const Outcome steadyFloor = measure(ServerKind::minimalEpoll, path, steadyOf);
  report(("200 clients at 1,000 lines/s for " + std::to_string(steadySeconds) + " s:").c_str(), steadyOurs,
         steadyFloor);

  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
