#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/line_reader.h"

// The real Codex CLI's app-server as a test peer: started in a test's home,
// asked over stdio, ended with its whole process group.
namespace velmoran::codex_app_server {

// One `codex app-server` over stdio with HOME set to `home` and
// `environment` added (PATH comes from the test's own unless given). Its
// lines are read on a thread of their own, so a test that waits elsewhere
// never stalls it. The process group goes with the object.
class AppServer {
 public:
  AppServer(const std::string& codex, const std::string& home,
            const std::map<std::string, std::string>& environment = {});
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  bool started() const { return pid_ > 0; }
  void send(const nlohmann::json& message);
  // The first message it sent, from its start on, for which `match` holds;
  // none when it does not come within `limit`.
  std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                        std::chrono::milliseconds limit);
  // Every line it sent so far, for a failure's message.
  std::vector<std::string> lines() const { return output_ ? output_->lines() : std::vector<std::string>{}; }
  // Sends `initialize` (id 1) and `initialized`; false without an answer.
  bool initialize();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::unique_ptr<line_reader::LineReader> output_;
};

// Runs `codex app-server` with HOME set to `home`, sends `requests` (one
// JSON text each) and returns the answer to the request with id 2; none when
// it does not come within a minute.
std::optional<nlohmann::json> ask(const std::string& codex, const std::string& home,
                                  const std::vector<std::string>& requests);

// The hooks Codex lists for `home` through `hooks/list`: ours (their
// command begins with our marker) by event name with their time-outs, with
// the hash by which the user trusts each of ours by its key, and the
// commands of everybody else's. `error` says why there is no listing.
struct HookListing {
  std::map<std::string, int> ours;
  std::map<std::string, std::string> ourHashes;
  std::vector<std::string> others;
  std::string error;
};
HookListing listHooks(const std::string& codex, const std::string& home);

}  // namespace velmoran::codex_app_server
