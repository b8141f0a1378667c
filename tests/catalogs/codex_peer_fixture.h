#pragma once

#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalogs/codex_app_server_connection.h"
#include "support/temp_home.h"

namespace velmoran::codex_peer_fixture {

// The frames every scripted exchange starts with.
inline const std::string kInitializeRequest =
    R"({"id":0,"method":"initialize","params":{"capabilities":{"experimentalApi":true,"explicitGatewayOauth":true},)"
    R"("clientInfo":{"name":"velmoran","title":"Velmoran","version":"0.1.0"}}})";
inline const std::string kInitializedNotification = R"({"method":"initialized","params":{}})";
inline const std::string kInitializeResponse = R"({"id":0,"result":{"userAgent":"fake"}})";

// The script lines of a peer that completes the handshake.
inline std::vector<std::string> handshake() {
  return {"expect", "send " + kInitializeResponse, "expect"};
}

// A temporary home whose ~/.local/bin/codex is the scripted fake peer (found
// through the supplemental PATH directories), with the script and log in
// ~/fake-codex.
class FakeCodexHome {
 public:
  FakeCodexHome() {
    home_.writeFile("fake-codex/log", "");
    std::filesystem::create_directories(home_.path() + "/.local/bin");
    std::filesystem::create_symlink(FAKE_CODEX_PEER_PATH, home_.path() + "/.local/bin/codex");
  }

  const std::string& path() const { return home_.path(); }
  const testing::TempHome& home() const { return home_; }

  void script(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    home_.writeFile("fake-codex/script", text);
  }

  std::vector<std::string> log() const {
    std::ifstream in(home_.path() + "/fake-codex/log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The log lines that start with `prefix` and a space, without it.
  std::vector<std::string> logged(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : log()) {
      if (line.rfind(prefix + " ", 0) == 0) out.push_back(line.substr(prefix.size() + 1));
    }
    return out;
  }
  std::vector<std::string> received() const { return logged("recv"); }

  // Options that find only the fake: no inherited PATH, a PATH whose only
  // entry does not exist.
  catalogs::CodexAppServerConnection::Options options(double timeoutSeconds = 20) const {
    catalogs::CodexAppServerConnection::Options o;
    o.home = home_.path();
    o.path = "/nonexistent-velmoran-path";
    o.applicationPATH = std::nullopt;
    o.applicationTMPDIR = "/tmp/velmoran-tmpdir";
    o.timeoutSeconds = timeoutSeconds;
    return o;
  }

 private:
  testing::TempHome home_;
};

// Waits up to `seconds` for process `pid` to end (it need not be our child).
// True when it has ended or never existed.
inline bool processEnds(int pid, double seconds) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // ESRCH: already gone and reaped
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(seconds * 1000));
  ::close(fd);
  return n > 0;
}

}  // namespace velmoran::codex_peer_fixture
