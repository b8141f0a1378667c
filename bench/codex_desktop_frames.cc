// Measures what reading one Codex Desktop IPC frame costs the bridge: the
// frame goes through the frame decoder in 16 KiB reads, as a connection
// reads it, and the frame's whole JSON tree (as nlohmann builds it) is
// measured beside it for comparison. Each source runs in a child process of
// its own.
//
//   codex_desktop_frames
//
// Per source: the body's length and values; the decoder's outcome and time;
// the peak resident memory the decoding added on top of the frame's bytes
// (VmHWM, reset before); what the decoder still holds once the frame is
// read (VmRSS, the decoder alive, the kept tree gone); the heap the kept
// tree gives back when it goes (mallinfo2); and the same for a whole tree of
// the body.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_bridge/codex_desktop_ipc_codec.h"
#include "desktop_bridge/codex_desktop_ipc_frame_decoder.h"
#include "desktop_bridge/codex_desktop_ipc_projector.h"

using velmoran::desktop_bridge::CodexDesktopIPCCodec;
using velmoran::desktop_bridge::CodexDesktopIPCFrameDecoder;
using velmoran::desktop_bridge::CodexDesktopIPCProjector;

namespace {

constexpr std::size_t kReadBytes = 16384;

struct Body {
  std::string text;
  std::size_t values = 0;
};

// The snapshot of conversation "conv" with one open question, whose state
// carries `turns` (JSON text of `turnValues` values) beside its requests.
Body snapshot(const std::string& turns, std::size_t turnValues, const std::string& requests) {
  Body body;
  body.text = R"({"method":"thread-stream-state-changed","params":{"change":{"conversationState":{"id":"conv",)"
              R"("requests":)" + requests + R"(,"turns":)" + turns +
              R"(},"revision":7,"type":"snapshot"},"conversationId":"conv"},"type":"broadcast","version":11})";
  body.values = 13 + turnValues;
  return body;
}

const std::string kOneQuestion =
    R"([{"completed":false,"id":"r1","method":"item/tool/requestUserInput","params":{"questions":[{"header":"方案",)"
    R"("id":"q1","options":[{"label":"A"},{"label":"B"}],"question":"用哪个方案？"}]}}])";

Body longConversation(std::size_t items) {
  std::string turns = "[";
  for (std::size_t i = 0; i < items; ++i) {
    if (i > 0) turns += ',';
    turns += R"({"createdAt":)" + std::to_string(1'740'816'930 + i) + R"(,"id":"item-)" + std::to_string(i) +
             R"(","text":"下一步先读配置文件，然后运行测试，确认无误。","tokens":{"input":)" + std::to_string(1200 + i) +
             R"(,"output":80},"type":")" + (i % 2 == 0 ? "userMessage" : "agentMessage") + R"("})";
  }
  turns += "]";
  Body body = snapshot(turns, 1 + 8 * items, kOneQuestion);
  body.values += 16;  // the question entry
  return body;
}

// One item whose text is `textBytes` long beside `numbers` numbers.
Body longTextAndNumbers(std::size_t textBytes, std::size_t numbers) {
  std::string turns = R"([{"numbers":[)";
  for (std::size_t i = 0; i < numbers; ++i) turns += (i > 0 ? "," : "") + std::to_string(7 * i);
  turns += R"(],"text":")" + std::string(textBytes, 't') + "\"}]";
  Body body = snapshot(turns, 3 + numbers, kOneQuestion);
  body.values += 16;
  return body;
}

// A body of exactly `bytes` whose one long text fills what the rest leaves.
Body fullFrame(std::size_t bytes) {
  const std::size_t around = longTextAndNumbers(0, 0).text.size();
  return longTextAndNumbers(bytes - around, 0);
}

// The open question's own text is `textBytes` of `fill` long: a text the
// bridge keeps.
Body longQuestion(std::size_t textBytes, char fill = 'q') {
  const std::string requests =
      R"([{"completed":false,"id":"r1","method":"item/tool/requestUserInput","params":{"questions":[{"header":"方案",)"
      R"("id":"q1","options":[{"label":"A"},{"label":"B"}],"question":")" + std::string(textBytes, fill) + R"("}]}}])";
  Body body = snapshot("[]", 1, requests);
  body.values += 16;
  return body;
}

// A body whose "type" is `bytes` of 0xFF: each kept as U+FFFD, three bytes.
Body notUTF8Type(std::size_t bytes) {
  return {R"({"type":")" + std::string(bytes, '\xff') + R"("})", 2};
}

// "[{},{},...]" of `bytes`, as the request list or as the conversation's items.
Body emptyObjects(std::size_t bytes, bool asRequests) {
  const std::size_t around = snapshot("[]", 0, asRequests ? "[]" : kOneQuestion).text.size();
  const std::size_t objects = (bytes - around) / 3;
  std::string list = "[{}";
  list.reserve(3 * objects);
  for (std::size_t i = 1; i < objects; ++i) list += ",{}";
  list += "]";
  Body body = asRequests ? snapshot("[]", 1, list) : snapshot(list, 1 + objects, kOneQuestion);
  body.values += objects;
  return body;
}

std::size_t heapBytes() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Resets the peak resident size to the present one.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::size_t statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::string(field).size(), nullptr, 10);
  }
  return 0;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

void measureDecoder(const Body& body) {
  std::string frame;
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((body.text.size() >> shift) & 0xff));
  frame += body.text;

  resetPeak();
  const std::size_t residentBefore = statusKiB("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  std::vector<nlohmann::json> kept;
  std::string outcome = "read";
  CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
  for (std::size_t at = 0; at < frame.size(); at += kReadBytes) {
    auto decoded = decoder.append(std::string_view(frame).substr(at, kReadBytes));
    if (!decoded.ok()) {
      outcome = "malformed";
      break;
    }
    for (auto& message : decoded.value()) kept.push_back(std::move(message));
  }
  for (const auto& refusal : decoder.takeRefusals()) outcome = "refused: " + std::string(refusal.code());
  const double millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const std::size_t peak = statusKiB("VmHWM:");
  std::size_t questions = 0;
  for (const auto& message : kept) questions += CodexDesktopIPCProjector::questionRequests(message).size();
  // What the kept tree gives back when it goes.
  const std::size_t withTree = heapBytes();
  kept.clear();
  kept.shrink_to_fit();
  const std::size_t tree = withTree - heapBytes();
  // What the connection goes on holding until its next frame.
  const std::size_t held = statusKiB("VmRSS:");
  std::printf("  decoder: %s, %zu question(s), %.0f ms; peak +%.1f MiB over the frame; kept tree %.3f MiB; "
              "held after +%.1f MiB\n",
              outcome.c_str(), questions, millis, static_cast<double>(peak - residentBefore) / 1024, mib(tree),
              (static_cast<double>(held) - static_cast<double>(residentBefore)) / 1024);
}

void measureWholeTree(const Body& body) {
  resetPeak();
  const std::size_t residentBefore = statusKiB("VmRSS:");
  auto tree = nlohmann::json::parse(body.text, nullptr, /*allow_exceptions=*/false);
  const std::size_t peak = statusKiB("VmHWM:");
  const std::size_t withTree = heapBytes();
  tree = nullptr;
  std::printf("  whole tree: %.1f MiB held, peak +%.1f MiB\n", mib(withTree - heapBytes()),
              static_cast<double>(peak - residentBefore) / 1024);
}

// Runs `step` in a child, so each measurement starts from a fresh heap.
void inChild(const std::function<void()>& step) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    step();
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace

int main() {
  const struct {
    const char* name;
    std::function<Body()> make;
    bool wholeTree;
  } kSources[] = {
      {"a conversation state of 40,000 items", [] { return longConversation(40'000); }, true},
      {"one 53 MB text and 100,000 numbers", [] { return longTextAndNumbers(53'000'000, 100'000); }, true},
      {"one dropped text of 16 MiB", [] { return fullFrame(std::size_t{16} << 20); }, false},
      {"one dropped text of 32 MiB", [] { return fullFrame(std::size_t{32} << 20); }, false},
      {"a frame of the full 64 MiB (one dropped text)", [] { return fullFrame(CodexDesktopIPCCodec::kMaxFrameBytes); },
       true},
      {"a question text of 16 MiB", [] { return longQuestion(std::size_t{16} << 20); }, false},
      {"a question text of 32 MiB", [] { return longQuestion(std::size_t{32} << 20); }, false},
      {"a question text of 64 MiB less the rest",
       [] { return longQuestion(CodexDesktopIPCCodec::kMaxFrameBytes - longQuestion(0).text.size()); }, false},
      {"a question text of 4 MiB of bytes that are not UTF-8", [] { return longQuestion(std::size_t{4} << 20, '\xff'); },
       false},
      {"a type of 16 MB of bytes that are not UTF-8", [] { return notUTF8Type(16'000'000); }, false},
      {"64 MiB of empty objects as the conversation's items",
       [] { return emptyObjects(CodexDesktopIPCCodec::kMaxFrameBytes, false); }, false},
      {"64 MiB of empty objects as the request list",
       [] { return emptyObjects(CodexDesktopIPCCodec::kMaxFrameBytes, true); }, false},
  };
  for (const auto& source : kSources) {
    const Body body = source.make();
    std::printf("%s: %zu bytes, %zu values\n", source.name, body.text.size(), body.values);
    inChild([&] { measureDecoder(body); });
    if (source.wholeTree) inChild([&] { measureWholeTree(body); });
  }
  return 0;
}
