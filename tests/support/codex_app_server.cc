/*
 * Runs an app-server as a child process and exchanges JSON with it, one message per line, over its
 * stdin and stdout. The constructor forks it into its own process group and gives its stdout to a
 * line reader; send writes messages and waitFor picks the first matching one. ask wraps a server's
 * whole life around a batch of requests, and listHooks uses it to sort the hooks into ours and
 * others.
 */
#include "support/codex_app_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace velmoran::codex_app_server {

namespace {

constexpr std::chrono::seconds kHangGuard{60};

}  // namespace

// A failed pipe or fork leaves pid_ at -1 and output_ empty, which started() shows. A failed
// execve comes after the fork, so it shows only as answers that do not come.
AppServer::AppServer(const std::string& codex, const std::string& home,
                     const std::map<std::string, std::string>& environment) {
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return;
  }
  std::map<std::string, std::string> variables{
      {"HOME", home}, {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  // The caller's values go in last and win over the defaults, HOME included; nothing else of the
  // test's own environment is passed on.
  for (const auto& [name, value] : environment) variables[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once entries is complete, since its growth could move the strings.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 2);
    const char* argv[] = {codex.c_str(), "app-server", "--listen", "stdio://", nullptr};
    ::execve(codex.c_str(), const_cast<char* const*>(argv), envp.data());
    _exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (child < 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return;
  }
  // Set here too, so the group exists before the test can signal it.
  ::setpgid(child, child);
  pid_ = child;
  input_ = toChild[1];
  output_ = std::make_unique<line_reader::LineReader>(fromChild[0]);
}

AppServer::~AppServer() {
  if (pid_ <= 0) return;
  ::close(input_);
  // The launcher starts a native server: end the whole group while its
  // leader is still unreaped.
  ::kill(-pid_, SIGKILL);
  output_.reset();  // every writer has gone, so its reader ends
  ::waitpid(pid_, nullptr, 0);
}

void AppServer::send(const nlohmann::json& message) {
  // dump() escapes line breaks inside strings, so the added one alone ends the message.
  const std::string line = message.dump() + "\n";
  // A server that went away shows as a message that never comes.
  (void)!::write(input_, line.data(), line.size());
}

std::optional<nlohmann::json> AppServer::waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                                 std::chrono::milliseconds limit) {
  if (!output_) return std::nullopt;
  std::optional<nlohmann::json> found;
  output_->waitFor(
      [&](const std::string& line) {
        // With exceptions off, a line that is not JSON gives a discarded value, which is no
        // object, so match sees objects only.
        auto message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_object() || !match(message)) return false;
        found = std::move(message);
        return true;
      },
      limit);
  return found;
}

bool AppServer::initialize() {
  send({{"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "initialize"},
        {"params", {{"clientInfo", {{"name", "velmoran-test"}, {"version", "1"}}}}}});
  // A message without an id counts as 0 and is passed over; an error answer with id 1 still counts
  // as an answer.
  if (!waitFor([](const nlohmann::json& message) { return message.value("id", 0) == 1; }, kHangGuard)) return false;
  send({{"jsonrpc", "2.0"}, {"method", "initialized"}});
  return true;
}

std::optional<nlohmann::json> ask(const std::string& codex, const std::string& home,
                                  const std::vector<std::string>& requests) {
  AppServer server(codex, home);
  if (!server.started()) return std::nullopt;
  // Requests go out without waiting for the answer to an earlier one; malformed JSON text throws
  // here.
  for (const auto& request : requests) server.send(nlohmann::json::parse(request));
  return server.waitFor([](const nlohmann::json& message) { return message.value("id", 0) == 2; }, kHangGuard);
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
      // The closing space matters: a command starting with VELMORAN_HOOK_MARKER=velmoran2 goes to
      // others.
      if (command.starts_with("VELMORAN_HOOK_MARKER=velmoran ")) {
        // A second hook of ours for the same event replaces this time-out, while ourHashes keeps
        // both if their keys differ.
        listing.ours[hook.at("eventName").get<std::string>()] = hook.at("timeoutSec").get<int>();
        listing.ourHashes[hook.at("key").get<std::string>()] = hook.at("currentHash").get<std::string>();
      } else {
        listing.others.push_back(command);
      }
    }
  }
  return listing;
}

}  // namespace velmoran::codex_app_server
