#include "support/codex_app_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace velmoran::codex_app_server {

std::optional<nlohmann::json> ask(const std::string& codex, const std::string& home,
                                  const std::vector<std::string>& requests) {
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return std::nullopt;
  }
  const std::string homeVariable = "HOME=" + home;
  const std::string pathVariable = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 2);
    const char* argv[] = {codex.c_str(), "app-server", "--listen", "stdio://", nullptr};
    const char* envp[] = {homeVariable.c_str(), pathVariable.c_str(), nullptr};
    ::execve(codex.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  for (const auto& request : requests) {
    const std::string line = request + "\n";
    (void)!::write(toChild[1], line.data(), line.size());
  }
  std::optional<nlohmann::json> answer;
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fromChild[0], POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fromChild[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
      const auto message = nlohmann::json::parse(buffer.substr(0, newline), nullptr, false);
      buffer.erase(0, newline + 1);
      if (message.is_object() && message.value("id", 0) == 2) answer = message;
    }
  }
  ::close(toChild[1]);
  ::close(fromChild[0]);
  // The launcher starts a native server: end the whole group while its
  // leader is still unreaped.
  ::kill(-child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return answer;
}

HookListing listHooks(const std::string& codex, const std::string& home) {
  HookListing listing;
  const auto answer = ask(
      codex, home,
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"velmoran-test","version":"1"}}})",
       R"({"jsonrpc":"2.0","method":"initialized"})",
       nlohmann::json({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "hooks/list"}, {"params", {{"cwds", {home}}}}})
           .dump()});
  if (!answer) {
    listing.error = "no answer to hooks/list";
    return listing;
  }
  if (!answer->contains("result")) {
    listing.error = answer->dump();
    return listing;
  }
  for (const auto& folder : answer->at("result").at("data")) {
    for (const auto& hook : folder.at("hooks")) {
      const auto command = hook.at("command").get<std::string>();
      if (command.starts_with("VELMORAN_HOOK_MARKER=velmoran ")) {
        listing.ours[hook.at("eventName").get<std::string>()] = hook.at("timeoutSec").get<int>();
      } else {
        listing.others.push_back(command);
      }
    }
  }
  return listing;
}

}  // namespace velmoran::codex_app_server
