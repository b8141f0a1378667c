// Feeds arbitrary bytes to the app-server connection's line reader through
// a real child whose output they are. The reader must give exactly the
// messages the output's lines hold, one JSON object a line, empty lines
// skipped, the last line read without its newline, whatever read sizes cut
// them; a line that is not an object, or nests deeper than the limit, ends
// the reading with MalformedResponse; then the end of the output is none.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogs/codex_app_server_connection.h"
#include "fuzz_scratch.h"
#include "platform/canonical_json.h"

namespace {

using nlohmann::json;
using velmoran::catalogs::CodexAppServerConnection;
using Code = velmoran::catalogs::CodexAppServerConnectionError::Code;

void require(bool condition) {
  if (!condition) std::abort();
}

const std::string& outputPath() {
  static const std::string* const path = new std::string(velmoran::fuzz_scratch::folder() + "/app-server-output");
  return *path;
}

// A stand-in codex that writes the prepared output and ends.
const CodexAppServerConnection::Options& options() {
  static const CodexAppServerConnection::Options* const made = [] {
    const std::string script = velmoran::fuzz_scratch::folder() + "/codex";
    velmoran::fuzz_scratch::writeFile(script, "#!/bin/sh\nexec cat '" + outputPath() + "'\n");
    require(::chmod(script.c_str(), 0700) == 0);
    auto* options = new CodexAppServerConnection::Options;
    options->executable = script;
    options->home = velmoran::fuzz_scratch::folder();
    options->path = "/usr/bin:/bin";
    options->timeoutSeconds = 30;
    return options;
  }();
  return *made;
}

// Nesting of a parsed value, counted without recursion: deep input is
// exactly what this target sends.
int depthOf(const json& value) {
  int deepest = 0;
  std::vector<std::pair<const json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// The messages of the output, and whether a malformed line ends them.
std::pair<std::vector<json>, bool> expected(std::string_view output) {
  std::vector<json> messages;
  while (!output.empty()) {
    const std::size_t newline = output.find('\n');
    const std::string_view line = output.substr(0, newline);
    output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
    if (line.empty()) continue;
    // Within the connection's own budgets, which allow deeper nesting than a
    // plain parse does.
    auto parsed = velmoran::CanonicalJson::parseBounded(
        line, {CodexAppServerConnection::kMaxLineValues, CodexAppServerConnection::kMaxJsonDepth, std::nullopt});
    if (!parsed.ok() || !parsed->is_object() || depthOf(*parsed) > CodexAppServerConnection::kMaxJsonDepth) {
      return {std::move(messages), true};
    }
    messages.push_back(std::move(*parsed));
  }
  return {std::move(messages), false};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  velmoran::fuzz_scratch::writeFile(outputPath(), input);
  const auto [messages, malformed] = expected(input);

  auto started = CodexAppServerConnection::start(options());
  require(started.ok());
  auto& connection = *started.value();
  for (const auto& message : messages) {
    const auto read = connection.readMessage("fuzz");
    require(read.ok() && read.value() && *read.value() == message);
  }
  const auto last = connection.readMessage("fuzz");
  if (malformed) {
    require(!last.ok() && last.error().code == Code::MalformedResponse);
  } else {
    require(last.ok() && !last.value());
  }
  connection.stop();
  return 0;
}
