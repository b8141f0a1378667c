#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The real Codex CLI's app-server as a test peer: started in a test's home,
// asked over stdio, ended with its whole process group.
namespace velmoran::codex_app_server {

// Runs `codex app-server` with HOME set to `home`, sends `requests` (one
// JSON text each) and returns the answer to the request with id 2; none when
// it does not come within a minute.
std::optional<nlohmann::json> ask(const std::string& codex, const std::string& home,
                                  const std::vector<std::string>& requests);

// The hooks Codex lists for `home` through `hooks/list`: ours (their
// command begins with our marker) by event name with their time-outs, and
// the commands of everybody else's. `error` says why there is no listing.
struct HookListing {
  std::map<std::string, int> ours;
  std::vector<std::string> others;
  std::string error;
};
HookListing listHooks(const std::string& codex, const std::string& home);

}  // namespace velmoran::codex_app_server
