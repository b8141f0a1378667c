// Time from start to the quota answer (the authentication-required path of
// a signed-out Codex) with the real CLI and with the scripted fake peer, and
// the client's peak memory while a 50 MiB line arrives (and a 100 MiB one,
// which is over the 64 MiB line limit), and the peak memory and time of a
// 60 MiB line of empty objects, which is within the line limit but over the
// value budget.
//
// Usage: codex_app_server [runs]   (the build installs the real CLI)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalogs/codex_app_server_connection.h"
#include "catalogs/codex_usage_reader.h"

namespace {

using velmoran::catalogs::CodexAppServerConnection;
using velmoran::catalogs::CodexUsageReader;

std::string makeHome() {
  std::string pattern = "/tmp/velmoran-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) std::exit(1);
  return pattern;
}

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A home whose codex is the fake peer acting out `script`.
std::string fakeHome(const std::string& script) {
  const std::string home = makeHome();
  writeFile(home + "/fake-codex/script", script);
  writeFile(home + "/fake-codex/log", "");
  std::filesystem::create_directories(home + "/.local/bin");
  std::filesystem::create_symlink(FAKE_CODEX_PEER_PATH, home + "/.local/bin/codex");
  return home;
}

CodexAppServerConnection::Options options(const std::string& home, std::optional<std::string> executable) {
  CodexAppServerConnection::Options o;
  o.executable = std::move(executable);
  o.home = home;
  o.path = "/usr/bin:/bin";
  o.applicationPATH = std::nullopt;
  o.applicationTMPDIR = home;
  o.timeoutSeconds = 60;
  return o;
}

void timeQuota(const char* label, const CodexAppServerConnection::Options& o, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto snapshot = CodexUsageReader::read(o);
    const auto end = std::chrono::steady_clock::now();
    if (snapshot.ok() || snapshot.error().code != velmoran::catalogs::CodexUsageReaderError::Code::AuthenticationRequired) {
      std::printf("%s: unexpected answer\n", label);
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s median %7.1f ms  min %7.1f  max %7.1f  (%d runs, stop included)\n", label, ms[ms.size() / 2],
              ms.front(), ms.back(), runs);
}

struct Reading {
  double peakMiB = -1;
  double seconds = -1;
};

// Peak RSS and time of a fresh process that reads one response sent by the
// fake peer's `command` ("": only the handshake).
Reading whileReading(const std::string& command) {
  std::string script = "expect\nsend {\"id\":0,\"result\":{}}\nexpect\n";
  if (!command.empty()) script += command + "\n";
  const std::string home = fakeHome(script);
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto connection = CodexAppServerConnection::start(options(home, std::nullopt));
    const auto start = std::chrono::steady_clock::now();
    if (connection.ok() && (*connection)->initialize({{"experimentalApi", true}}).ok() && !command.empty()) {
      (void)(*connection)->readResponse(1, "bench");
    }
    Reading reading;
    reading.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (connection.ok()) (*connection)->stop();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    reading.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    (void)!::write(fds[1], &reading, sizeof reading);
    ::_exit(0);
  }
  ::close(fds[1]);
  Reading reading;
  (void)!::read(fds[0], &reading, sizeof reading);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(home);
  return reading;
}

double peakWhileReading(std::size_t lineBytes) {
  return whileReading(lineBytes > 0 ? "sendbig " + std::to_string(lineBytes) : "").peakMiB;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

  const std::string realHome = makeHome();
  if (std::filesystem::exists(VELMORAN_CODEX_CLI)) {
    timeQuota("real codex CLI, quota answer", options(realHome, VELMORAN_CODEX_CLI), runs);
  } else {
    std::printf("real codex CLI not installed at %s\n", VELMORAN_CODEX_CLI);
  }
  std::filesystem::remove_all(realHome);

  const std::string fake = fakeHome(
      "expect\nsend {\"id\":0,\"result\":{}}\nexpect\nexpect\n"
      "send {\"id\":1,\"error\":{\"code\":-32600,\"message\":\"codex account authentication required to read rate limits\"}}\n");
  timeQuota("fake peer, quota answer", options(fake, std::nullopt), runs);
  std::filesystem::remove_all(fake);

  const double base = peakWhileReading(0);
  const double line50 = peakWhileReading(std::size_t{50} << 20);
  const double line100 = peakWhileReading(std::size_t{100} << 20);
  const double line500 = peakWhileReading(std::size_t{500} << 20);
  std::printf("client peak RSS: handshake only %.1f MiB; a 50 MiB line %.1f MiB (+%.1f, parsed); "
              "over the 64 MiB limit: a 100 MiB line %.1f MiB (+%.1f), a 500 MiB line %.1f MiB (+%.1f)\n",
              base, line50, line50 - base, line100, line100 - base, line500, line500 - base);
  const Reading objects = whileReading("sendobjects " + std::to_string((std::size_t{60} << 20) / 3));
  std::printf("a 60 MiB line of 20 M empty objects: peak RSS %.1f MiB (+%.1f), refused after %.2f s\n",
              objects.peakMiB, objects.peakMiB - base, objects.seconds);
  return 0;
}
