#include "desktop_bridge/codex_desktop_ipc_codec.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "desktop_bridge/codex_desktop_ipc_fields.h"
#include "desktop_bridge/codex_desktop_ipc_frame_decoder.h"
#include "desktop_bridge/codex_desktop_ipc_projector.h"
#include "fake_codex_desktop.h"
#include "platform/unicode_text.h"

namespace {

// What the calling thread takes from the heap while a HeapMeter of it is
// alive, so that a test asserts on the work a step does and the room it
// holds rather than on the time it takes.
struct HeapUse {
  std::size_t allocations = 0;
  std::size_t taken = 0;  // bytes, all allocations added up
  std::ptrdiff_t held = 0;
  std::ptrdiff_t peak = 0;  // the most held at once
};
thread_local HeapUse* meteredHeap = nullptr;

class HeapMeter {
 public:
  HeapMeter() { meteredHeap = &use_; }
  ~HeapMeter() { meteredHeap = nullptr; }
  HeapMeter(const HeapMeter&) = delete;
  HeapMeter& operator=(const HeapMeter&) = delete;
  const HeapUse& use() const { return use_; }

 private:
  HeapUse use_;
};

void* allocate(std::size_t size) noexcept {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (HeapUse* use = meteredHeap; use && block) {
    const auto bytes = static_cast<std::ptrdiff_t>(::malloc_usable_size(block));
    ++use->allocations;
    use->taken += static_cast<std::size_t>(bytes);
    use->held += bytes;
    use->peak = std::max(use->peak, use->held);
  }
  return block;
}

void release(void* block) noexcept {
  if (HeapUse* use = meteredHeap; use && block) use->held -= static_cast<std::ptrdiff_t>(::malloc_usable_size(block));
  std::free(block);
}

}  // namespace

// Every allocation of the test program, in each form of new and delete so
// that none meets another's counterpart; counted on a thread with a HeapMeter.
void* operator new(std::size_t size) {
  if (void* block = allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace velmoran::desktop_bridge {
namespace {

using nlohmann::json;
using Code = CodexDesktopIPCError::Code;

std::string lengthPrefix(std::uint32_t length) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((length >> shift) & 0xff));
  return bytes;
}

std::string rawFrame(const std::string& body) { return lengthPrefix(static_cast<std::uint32_t>(body.size())) + body; }

std::string frame(const json& message) { return CodexDesktopIPCCodec::encodeFrame(message).value(); }

TEST(CodexDesktopIPCCodecTest, EncodesALittleEndianLengthAndSortedKeys) {
  const json message = {{"type", "request"}, {"params", {{"b", 1}, {"a", "x/y"}}}, {"method", "m"}};
  const std::string body = R"({"method":"m","params":{"a":"x\/y","b":1},"type":"request"})";
  EXPECT_EQ(frame(message), lengthPrefix(static_cast<std::uint32_t>(body.size())) + body);
  EXPECT_EQ(frame(message), frame(json::parse(R"({"type":"request","method":"m","params":{"a":"x/y","b":1}})")));
}

TEST(CodexDesktopIPCCodecTest, RefusesWhatItCannotWrite) {
  json deep = json::object();
  for (int i = 0; i < CodexDesktopIPCCodec::kMaxNestingDepth + 1; ++i) deep = json{{"k", std::move(deep)}};
  const struct {
    const char* name;
    json message;
    Code want;
  } kCases[] = {
      {"array", json::array({1}), Code::MalformedFrame},
      {"number", json(5), Code::MalformedFrame},
      {"text that is not UTF-8", json{{"k", std::string("\xff\xfe")}}, Code::MalformedFrame},
      {"nested too deep", deep, Code::MalformedFrame},
      {"over 64 MiB", json{{"k", std::string(CodexDesktopIPCCodec::kMaxFrameBytes, 'x')}}, Code::FrameTooLarge},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto encoded = CodexDesktopIPCCodec::encodeFrame(c.message);
    ASSERT_FALSE(encoded.ok());
    EXPECT_EQ(encoded.error().code, c.want);
  }
}

TEST(CodexDesktopIPCFrameDecoderTest, SplitAndCoalescedFramesDecodeInOrder) {
  const std::string bytes =
      frame({{"version", 1}}) + frame({{"version", 2}}) + frame({{"version", 3}, {"method", std::string(300, 'p')}});
  // Every way of cutting the stream in two gives the same three objects.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
    std::vector<json> got = decoder.append(bytes.substr(0, cut)).value();
    const auto rest = decoder.append(bytes.substr(cut));
    got.insert(got.end(), rest.value().begin(), rest.value().end());
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)]["version"], i + 1);
    EXPECT_EQ(decoder.bufferedByteCount(), 0u);
  }
  // Byte by byte, including a length prefix split over calls.
  CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
  std::size_t count = 0;
  for (const char c : bytes) count += decoder.append(std::string_view(&c, 1)).value().size();
  EXPECT_EQ(count, 3u);
}

TEST(CodexDesktopIPCFrameDecoderTest, AnOversizedFrameIsSkippedAsItArrivesAndReportedOnce) {
  constexpr std::int64_t kLimit = 1000;
  CodexDesktopIPCFrameDecoder decoder(kLimit);
  const std::string huge(kLimit + 1, 'x');  // not JSON at all: never looked at
  const std::string bytes = rawFrame(huge) + frame({{"type", "after"}});
  std::vector<json> got;
  for (std::size_t at = 0; at < bytes.size(); at += 97) {
    const auto decoded = decoder.append(std::string_view(bytes).substr(at, 97));
    got.insert(got.end(), decoded.value().begin(), decoded.value().end());
    EXPECT_LE(decoder.bufferedByteCount(), 97u + 4u) << "the oversized body is never buffered";
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], json({{"type", "after"}}));
  EXPECT_EQ(decoder.discardedOversizedFrameCount(), 1);
  const std::vector<CodexDesktopIPCFrameRefusal> refusals = decoder.takeRefusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0], (CodexDesktopIPCFrameRefusal{CodexDesktopIPCFrameRefusal::Reason::TooLarge, kLimit + 1}));
  EXPECT_EQ(refusals[0].code(), "frame_too_large");
  EXPECT_EQ(refusals[0].description(), "Codex Desktop IPC 丢弃超限帧（1001 字节，超过长度上限）");
  EXPECT_TRUE(decoder.takeRefusals().empty());
}

TEST(CodexDesktopIPCFrameDecoderTest, AFrameOfTheFullLimitPlusOneIsNeverBuffered) {
  CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
  ASSERT_TRUE(decoder.append(lengthPrefix(CodexDesktopIPCCodec::kMaxFrameBytes + 1)).ok());
  const std::string chunk(16384, '[');
  for (std::int64_t sent = 0; sent < CodexDesktopIPCCodec::kMaxFrameBytes + 1; sent += 16384) {
    const auto size = std::min<std::int64_t>(16384, CodexDesktopIPCCodec::kMaxFrameBytes + 1 - sent);
    ASSERT_TRUE(decoder.append(std::string_view(chunk).substr(0, static_cast<std::size_t>(size))).ok());
    ASSERT_EQ(decoder.bufferedByteCount(), 0u);
  }
  EXPECT_EQ(decoder.discardedOversizedFrameCount(), 1);
  EXPECT_EQ(decoder.takeRefusals(),
            (std::vector<CodexDesktopIPCFrameRefusal>{{CodexDesktopIPCFrameRefusal::Reason::TooLarge,
                                                       CodexDesktopIPCCodec::kMaxFrameBytes + 1}}))
      << "the refusal names the length the frame announced";
  EXPECT_EQ(decoder.append(frame({{"k", 1}})).value().size(), 1u);
}

TEST(CodexDesktopIPCFrameDecoderTest, AZeroLengthFailsAndEmptiesTheBuffer) {
  CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
  const auto decoded = decoder.append(frame({{"first", 1}}) + lengthPrefix(0) + "{}" + frame({{"later", 1}}));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().code, Code::MalformedFrame);
  EXPECT_EQ(decoder.bufferedByteCount(), 0u);
}

TEST(CodexDesktopIPCFrameDecoderTest, ABodyThatDoesNotDecodeIsSkippedAndReported) {
  const std::string kBodies[] = {
      "[1,2]",
      "42",
      "{\"a\":",
      "{}{}",
      "{\"type\":\"x\",}",
      "{\"type\" \"x\"}",
      "{\"type\":tru}",
      "{\"version\":1e400}",
      "{\"version\":" + std::string(1000, '9') + "}",
      "{\"version\":01}",
      "{\"version\":-}",
      "{\"type\":\"\\x\"}",
      "{\"type\":\"\\u12G4\"}",
      "{\"a\":[1,2}",
      "{\"a\":\"never closed}",
  };
  for (const auto& body : kBodies) {
    SCOPED_TRACE(body);
    CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
    const auto decoded = decoder.append(frame({{"type", "first"}}) + rawFrame(body) + frame({{"type", "later"}}));
    ASSERT_TRUE(decoded.ok()) << decoded.error().detail;
    EXPECT_EQ(decoded.value(), (std::vector<json>{{{"type", "first"}}, {{"type", "later"}}}));
    const std::vector<CodexDesktopIPCFrameRefusal> refusals = decoder.takeRefusals();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0], (CodexDesktopIPCFrameRefusal{CodexDesktopIPCFrameRefusal::Reason::Malformed, body.size()}));
    EXPECT_EQ(refusals[0].code(), "frame_malformed");
    EXPECT_EQ(refusals[0].description(),
              "Codex Desktop IPC 丢弃无效帧（" + std::to_string(body.size()) + " 字节，不是有效的 JSON 对象）");
    EXPECT_EQ(decoder.bufferedByteCount(), 0u);
    EXPECT_EQ(decoder.discardedOversizedFrameCount(), 0);
  }
}

// The snapshot of conversation "c" with question "r1" whose text is
// `question` (JSON text inside its quotes), and the conversation's items
// `items` (JSON text), which the bridge drops.
std::string snapshotBody(const std::string& question, const std::string& items) {
  return R"({"type":"broadcast","method":"thread-stream-state-changed","version":11,"params":{"conversationId":"c",)"
         R"("change":{"type":"snapshot","revision":1,"conversationState":{"id":"c","turns":)" + items +
         R"(,"requests":[{"id":"r1","method":"item/tool/requestUserInput","params":{"questions":[{"id":"q1",)"
         R"("question":")" + question + R"(","options":[{"label":"A"}]}]}}]}}}})";
}

TEST(CodexDesktopIPCCodecTest, WhatTheBridgeDropsIsPassedOverUnchecked) {
  const std::string kItems[] = {
      R"([{"text":"\ud83d"}])",            // JavaScript's String cut inside an emoji
      R"([{"text":"\udc00\ud83d\u12"}])",  // and escapes no reader takes
      "[{\"n\":" + std::string(1000, '7') + "}]",
      R"([{"n":1e400,"m":-1e-400,"o":0x1F,"p":+1,"q":.5,"r":NaN}])",
      "[{\"text\":\"\xff\xfe\xc3\x28\xed\xa0\x80\"}]",  // not UTF-8
      "[" + std::string(10'000, '[') + std::string(10'000, ']') + "]",
      "[" + std::string(10'000, '{') + std::string(10'000, '}') + "]",
      R"([{"a":[1}},"b":{"c":2]])",      // brackets of either kind close either
      R"([{"text":"}]\"{[\\","t":"\\"}])",  // brackets and quotes inside texts
  };
  const json expected = CodexDesktopIPCCodec::parseBody(snapshotBody("哪个？", "[]")).value();
  for (const auto& items : kItems) {
    SCOPED_TRACE(items.substr(0, 80));
    const auto reduced = CodexDesktopIPCCodec::parseBody(snapshotBody("哪个？", items));
    ASSERT_TRUE(reduced.ok()) << reduced.error().description();
    EXPECT_EQ(reduced.value(), expected);
    ASSERT_EQ(CodexDesktopIPCProjector::questionRequests(reduced.value()).size(), 1u);
  }
  // What is dropped is never counted: nesting past the writer's depth.
  const std::string deepMember = "{\"params\":{\"path\":" + std::string(10'000, '[') + std::string(10'000, ']') +
                                 "},\"method\":\"[[[{{\\\"\"}";
  const auto reduced = CodexDesktopIPCCodec::parseBody(deepMember);
  ASSERT_TRUE(reduced.ok());
  EXPECT_EQ(reduced.value(), json({{"params", json::object()}, {"method", "[[[{{\""}}));
}

TEST(CodexDesktopIPCCodecTest, KeptTextIsMadeValid) {
  const struct {
    std::string raw;  // inside the quotes
    std::string want;
  } kCases[] = {
      {R"(哪个？\ud83d)", "哪个？\uFFFD"},
      {R"(\ud83d\ude00 好)", "\U0001F600 好"},
      {R"(\ude00\ud83d)", "\uFFFD\uFFFD"},
      {R"(\ud83dA)", "\uFFFDA"},
      {R"(\ud83d\u0041)", "\uFFFDA"},
      {R"(\ud83d\ud83d\ude00)", "\uFFFD\U0001F600"},
      {"\xff好\xc3\x28", "\uFFFD好\uFFFD("},
      {"\xed\xa0\xbd", "\uFFFD\uFFFD\uFFFD"},  // a surrogate written as UTF-8 bytes
      {R"(a\"b\\c\/d\n\u00e9\u4e2d)", "a\"b\\c/d\né中"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.raw);
    const auto reduced = CodexDesktopIPCCodec::parseBody(snapshotBody(c.raw, "[]"));
    ASSERT_TRUE(reduced.ok()) << reduced.error().description();
    const json& question =
        reduced.value()["params"]["change"]["conversationState"]["requests"][0]["params"]["questions"][0]["question"];
    EXPECT_EQ(question, c.want);
    EXPECT_TRUE(CanonicalJson::write(reduced.value())) << "what is kept can be written";
  }
  // The question of a text cut inside an emoji shows.
  const json cut = CodexDesktopIPCCodec::parseBody(snapshotBody(R"(哪个？\ud83d)", "[]")).value();
  const auto shown = CodexDesktopIPCProjector::questionRequests(cut);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].questions[0].question, "哪个？\uFFFD");
}

TEST(CodexDesktopIPCCodecTest, TextThatIsNotUTF8IsCountedAsKeptBeforeItIsBuilt) {
  // U+FFFD takes three bytes for each 0xFF. Beside the text count the body,
  // the text's own value and its key "type".
  constexpr std::size_t kRoom = CodexDesktopIPCCodec::kMaxKeptTreeBytes - 2 * CanonicalJson::kTreeBytesPerValue - 4;
  static_assert(kRoom % 3 == 0);
  // Pieces of scalars, lone continuation bytes, a surrogate, a scalar past
  // U+10FFFF and an escape after a lead byte, 26 bytes that slices of any
  // power of two cut everywhere.
  const std::string piece = "\xF0\x9F\x98" "中" "\x80\x80\x80\x80\x80" "a\xE4\xB8" "\xED\xA0\x80" "\xC3" "é"
                            "\xF4\x90\x80\x80" "\xE4\\u00e9";
  std::string pieces;
  std::string piecesDecoded;
  for (int i = 0; i < 40'000; ++i) {
    pieces += piece;
    piecesDecoded += piece.substr(0, piece.size() - 6) + "é";
  }
  const struct {
    const char* name;
    std::string raw;      // inside the quotes
    std::string decoded;  // its escapes undone; what is kept is this made valid
    bool kept;
  } kCases[] = {
      {"16 MB of 0xFF", std::string(16'000'000, '\xff'), {}, false},
      {"one byte past the bound once replaced", std::string(kRoom / 3 + 1, '\xff'), {}, false},
      {"at the bound once replaced", std::string(kRoom / 3, '\xff'), std::string(kRoom / 3, '\xff'), true},
      {"1 MB of broken scalars", pieces, piecesDecoded, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string body = R"({"type":")" + c.raw + R"("})";
    std::optional<Result<json, CanonicalJsonError>> reduced;
    HeapUse use;
    {
      HeapMeter meter;
      reduced.emplace(CodexDesktopIPCCodec::parseBody(body));
      use = meter.use();
    }
    // The heap of a few values and of a slice made valid at a time.
    constexpr std::ptrdiff_t kWorkingBytes = 64 << 10;
    if (!c.kept) {
      ASSERT_FALSE(reduced->ok());
      EXPECT_EQ(reduced->error().code, CanonicalJsonError::Code::TooManyValues);
      EXPECT_LE(use.peak, kWorkingBytes) << "refused before it is built";
      continue;
    }
    ASSERT_TRUE(reduced->ok()) << reduced->error().description();
    const std::string& text = reduced->value()["type"].get_ref<const std::string&>();
    EXPECT_TRUE(text == UnicodeText::replacingInvalidUtf8(c.decoded));
    EXPECT_LE(text.capacity(), text.size() + 16) << "built once, at its length";
    EXPECT_LE(use.peak, static_cast<std::ptrdiff_t>(text.size()) + kWorkingBytes) << "only what is kept is held";
  }
}

// Text that is not UTF-8 is made valid a slice of about 4 KiB at a time;
// wherever a slice ends, the text is the one the whole gives. Here a scalar
// of each length ends at each byte near the first slice's end, and lone
// continuation bytes follow it, which no lead may take.
TEST(CodexDesktopIPCCodecTest, TextNotUTF8IsMadeValidAsAWholeWhereverItsSlicesEnd) {
  const std::string scalars[] = {"a", "\u00A0", "中", "😀"};
  for (const std::string& scalar : scalars) {
    for (std::size_t end = 4093; end <= 4099; ++end) {
      SCOPED_TRACE(std::to_string(scalar.size()) + "-byte scalar ending at byte " + std::to_string(end));
      std::string raw = "\xFF";
      raw.resize(end - scalar.size(), 'x');
      raw += scalar + "\x80\x80\x80\x80" + "z";
      const auto reduced = CodexDesktopIPCCodec::parseBody(R"({"type":")" + raw + R"("})");
      ASSERT_TRUE(reduced.ok()) << reduced.error().description();
      const std::string& text = reduced.value()["type"].get_ref<const std::string&>();
      const std::string whole = UnicodeText::replacingInvalidUtf8(raw);
      EXPECT_TRUE(text == whole) << text.size() << " bytes, " << whole.size() << " made valid whole";
    }
  }
}

TEST(CodexDesktopIPCCodecTest, KeptNumbersAreReadAsJSONReadsThem) {
  const std::string kNumbers[] = {"0",   "-0",   "7",     "-7",   "18446744073709551615", "18446744073709551616",
                            "-9223372036854775808", "-9223372036854775809", "1.5", "-2.5e3", "1E2", "4e-320",
                            "1e-400", "-1e-400", "0.000e999", "1" + std::string(300, '0')};
  for (const auto& number : kNumbers) {
    SCOPED_TRACE(number);
    const std::string body = "{\"version\":" + number + "}";
    const auto reduced = CodexDesktopIPCCodec::parseBody(body);
    ASSERT_TRUE(reduced.ok()) << reduced.error().description();
    const json whole = json::parse(body);
    EXPECT_EQ(reduced.value()["version"].type(), whole["version"].type());
    EXPECT_EQ(reduced.value(), whole);
  }
}

// A body just under the frame limit that is one object holding 21 M empty
// objects (2 GB once built) at `key`, inside `before` ... `after`.
std::string manyEmptyObjectsBody(const std::string& before, const std::string& after) {
  std::string body = before + "[{}";
  const std::size_t objects = static_cast<std::size_t>(CodexDesktopIPCCodec::kMaxFrameBytes / 3) - 64;
  body.reserve(3 * objects + before.size() + after.size());
  for (std::size_t i = 1; i < objects; ++i) body += ",{}";
  body += "]" + after;
  return body;
}

TEST(CodexDesktopIPCFrameDecoderTest, AFrameOfManyEmptyObjectsBuildsOnlyWhatTheBridgeReads) {
  // Where the bridge reads nothing, the objects are read through and
  // dropped: the frame is the envelope the bridge reads.
  const std::string dropped = manyEmptyObjectsBody(R"({"type":"broadcast","a":)", "}");
  ASSERT_LE(dropped.size(), static_cast<std::size_t>(CodexDesktopIPCCodec::kMaxFrameBytes));
  const auto read = CodexDesktopIPCCodec::parseBody(dropped);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), json({{"type", "broadcast"}}));

  // In the request list every entry counts, and the reading stops at the
  // first value past the keeping bound: the frame is refused, and the
  // connection reads the next one.
  const std::string kept = manyEmptyObjectsBody(
      R"({"params":{"change":{"conversationState":{"requests":)", "}}}}");
  const auto parsed = CodexDesktopIPCCodec::parseBody(kept);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().code, CanonicalJsonError::Code::TooManyValues);
  // The body, params, change, state and list, then the entries: 192 bytes
  // of tree each, and the text of the four keys.
  constexpr std::uint64_t kKeyBytes = 6 + 6 + 17 + 8;
  EXPECT_EQ(parsed.error().valuesSeen,
            (CodexDesktopIPCCodec::kMaxKeptTreeBytes - kKeyBytes) / CanonicalJson::kTreeBytesPerValue + 1);

  CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
  const auto decoded = decoder.append(frame({{"type", "first"}}) + rawFrame(kept) + frame({{"type", "later"}}));
  ASSERT_TRUE(decoded.ok()) << decoded.error().detail;
  EXPECT_EQ(decoded.value(), (std::vector<json>{{{"type", "first"}}, {{"type", "later"}}}));
  EXPECT_EQ(decoder.takeRefusals(),
            (std::vector<CodexDesktopIPCFrameRefusal>{{CodexDesktopIPCFrameRefusal::Reason::TooMuchKept, kept.size()}}));
  EXPECT_EQ(decoder.bufferedByteCount(), 0u);
  EXPECT_EQ(decoder.discardedOversizedFrameCount(), 0) << "not an oversized frame";
}

// Every JSON value in `value`, itself included.
std::size_t valueCount(const json& value) {
  std::size_t count = 1;
  if (value.is_structured()) {
    for (const auto& element : value) count += valueCount(element);
  }
  return count;
}

std::vector<state::CodexDesktopQuestionRequest> openQuestions(const json& message) {
  return CodexDesktopIPCProjector::questionRequests(message);
}

TEST(CodexDesktopIPCFrameDecoderTest, ALongConversationIsReadAndItsQuestionFound) {
  struct Case {
    const char* name;
    std::size_t items;
    std::string textOfEach;
    std::size_t minBytes;
  };
  const Case kCases[] = {
      // 321 K values in 7 MB: past the value budget of a whole parse.
      {"40,000 items", 40'000, fake_codex_desktop::kItemText, 7'000'000},
      // One item's text of 53 MB beside 100,000 numbers.
      {"one long text and 100,000 numbers", 1, std::string(53'000'000, 't'), 53'000'000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    json message = fake_codex_desktop::longConversation("conv-long", c.items, c.textOfEach);
    if (c.items == 1) {
      json numbers = json::array();
      for (int i = 0; i < 100'000; ++i) numbers.push_back(i * 7);
      message["params"]["change"]["conversationState"]["turns"][0]["numbers"] = std::move(numbers);
    }
    const std::string bytes = frame(message);
    ASSERT_GE(bytes.size(), c.minBytes);
    ASSERT_GE(valueCount(message), c.items == 1 ? 100'000u : 320'000u);

    CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
    std::vector<json> decoded;
    for (std::size_t at = 0; at < bytes.size(); at += 16384) {
      auto part = decoder.append(std::string_view(bytes).substr(at, 16384));
      ASSERT_TRUE(part.ok()) << part.error().detail;
      for (auto& object : part.value()) decoded.push_back(std::move(object));
    }
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_TRUE(decoder.takeRefusals().empty());
    EXPECT_FALSE(decoded[0]["params"]["change"]["conversationState"].contains("turns"));
    EXPECT_LT(valueCount(decoded[0]), 40u) << "only the envelope and the request list are built";
    EXPECT_EQ(openQuestions(decoded[0]), openQuestions(message));
    ASSERT_EQ(openQuestions(decoded[0]).size(), 1u);
    EXPECT_EQ(openQuestions(decoded[0])[0].requestID, "r1");
    EXPECT_EQ(openQuestions(decoded[0])[0].questions[0].question, "用哪个方案？");
  }
}

TEST(CodexDesktopIPCFrameDecoderTest, AFrameOfTheFullLimitIsRead) {
  // The longest body a frame can carry: the conversation's text fills it.
  json message = fake_codex_desktop::longConversation("conv-long", 1, "");
  const std::size_t around = CanonicalJson::write(message)->size();
  message["params"]["change"]["conversationState"]["turns"][0]["text"] =
      std::string(static_cast<std::size_t>(CodexDesktopIPCCodec::kMaxFrameBytes) - around, 'x');
  const std::string bytes = frame(message);
  ASSERT_EQ(bytes.size(), 4u + static_cast<std::size_t>(CodexDesktopIPCCodec::kMaxFrameBytes));

  CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
  const auto decoded = decoder.append(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().detail;
  ASSERT_EQ(decoded.value().size(), 1u);
  ASSERT_EQ(openQuestions(decoded.value()[0]).size(), 1u);
  EXPECT_EQ(openQuestions(decoded.value()[0])[0].requestID, "r1");
}

TEST(CodexDesktopIPCFrameDecoderTest, TheRoomOfALargeFrameIsGivenBack) {
  json message = fake_codex_desktop::longConversation("conv-long", 1, std::string(8 << 20, 'x'));
  const std::string large = frame(message);
  // The next frame is longer than a read, so it is still under way when
  // the large one is done.
  const std::string bytes = large + frame({{"type", "later"}, {"pad", std::string(40'000, 'p')}});
  CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
  std::size_t decoded = 0;
  // Reads of the connection's size, the last of the large frame carrying
  // the start of the next one.
  for (std::size_t at = 0; at < bytes.size(); at += CodexDesktopIPCFrameDecoder::kReadBytes - 5) {
    const auto part = decoder.append(std::string_view(bytes).substr(at, CodexDesktopIPCFrameDecoder::kReadBytes - 5));
    ASSERT_TRUE(part.ok());
    decoded += part.value().size();
    ASSERT_LE(decoder.bufferCapacity(), large.size() + CodexDesktopIPCFrameDecoder::kReadBytes)
        << "one frame and one read";
  }
  EXPECT_EQ(decoded, 2u);
  EXPECT_LE(decoder.bufferCapacity(), CodexDesktopIPCFrameDecoder::kKeptBufferBytes);
}

TEST(CodexDesktopIPCFrameDecoderTest, AFrameUnderWayIsReadIntoOneRoom) {
  // Room given back before a frame is done is taken again at the next read,
  // and what has come copied into it: work that grows with the square of
  // the frame.
  const std::string bytes = frame(fake_codex_desktop::longConversation("conv-long", 1, std::string(8 << 20, 'x')));
  constexpr std::size_t kRead = CodexDesktopIPCFrameDecoder::kReadBytes;
  CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
  std::size_t at = 0;
  {
    HeapMeter meter;
    for (; at + kRead < bytes.size(); at += kRead) {
      const auto decoded = decoder.append(std::string_view(bytes).substr(at, kRead));
      ASSERT_TRUE(decoded.ok() && decoded.value().empty());
      // The room of the first read, then of the frame and one read; pages
      // round both.
      ASSERT_LE(meter.use().taken, bytes.size() + 3 * kRead) << "after " << at + kRead << " bytes";
    }
    EXPECT_LE(meter.use().allocations, 2u);
  }
  const auto decoded = decoder.append(std::string_view(bytes).substr(at));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value().size(), 1u);
}

// Bodies as another program may write them, keys in any order. Together
// they carry every member the bridge reads.
constexpr const char* kBodies[] = {
    // A snapshot: a question entry with fields the bridge does not read, an
    // approval entry with a large command, and the conversation's items.
    R"({"type":"broadcast","method":"thread-stream-state-changed","version":11,"sourceClientId":"d","params":{)"
    R"("conversationId":"c","hostId":"local","change":{"type":"snapshot","revision":"4","conversationState":{)"
    R"("id":"c","title":"重构","turns":[{"id":"t1","items":[{"text":"很长的输出"}]}],"requests":[)"
    R"({"id":"r1","method":"item/tool/requestUserInput","completed":false,"createdAt":5,"params":{"threadId":"x",)"
    R"("turnId":"t1","questions":[{"id":"q1","header":null,"question":" 哪个？ ","isOther":true,"extra":[1,2],)"
    R"("options":[{"label":"A","description":"先做 A"},{"label":"B","is_other":true}]}]}},)"
    R"({"id":"r2","method":"item/commandExecution/requestApproval","params":{"command":"rm -rf build","cwd":"/w"}},)"
    R"({"id":"r3","method":"item/tool/requestUserInput","completed":true,"params":{"questions":[)"
    R"({"id":"q1","question":"好吗？","options":[]}]}}]}}}})",
    // The same kinds where the bridge expects others: each check must fail
    // on the reduced body as on the whole one.
    R"({"type":"broadcast","method":"thread-stream-state-changed","version":{"v":11},"params":{"conversationId":)"
    R"("c","change":{"type":"snapshot","revision":5,"conversationState":{"id":"c","requests":[{"id":"r1",)"
    R"("method":"item/tool/requestUserInput","params":{"questions":[{"id":"q1","header":{"h":1},"question":"?",)"
    R"("options":[{"label":"A"}]}]}},{"id":"r2","method":"item/tool/requestUserInput","params":{"questions":)"
    R"({"q1":{"id":"q1","question":"?"}}}},{"id":["r3"],"completed":{"yes":true}},[1],"entry"]}}}})",
    R"({"type":"broadcast","method":"thread-stream-state-changed","version":11,"params":{"conversationId":"c",)"
    R"("change":{"type":"snapshot","revision":6,"conversationState":{"id":"c","requests":{"0":{"id":"r1"}}}}}})",
    // Patches: of the conversation's items (their values are dropped, the
    // value before or after the path), of the request list, and broken ones.
    R"({"type":"broadcast","method":"thread-stream-state-changed","version":11,"params":{"conversationId":"c",)"
    R"("change":{"type":"patches","revision":2,"baseRevision":1,"patches":[)"
    R"({"op":"add","path":["turns",0,"items",3],"value":{"text":"很长的输出","id":"r9"}},)"
    R"({"value":{"text":"又一段输出"},"op":"replace","path":["turns",0,"items",0]},)"
    R"({"value":{"id":"r4","method":"item/tool/requestUserInput","params":{"questions":[{"id":"q1",)"
    R"("question":"再问一次？","options":[{"label":"是"},{"label":"否"}]}]}},"op":"add","path":["requests","2"]},)"
    R"({"op":"replace","path":["requests",0],"value":{"id":"r1","completed":true,"note":"x"}},)"
    R"({"op":"remove","path":["requests",1],"value":"ignored"}]}}})",
    R"({"type":"broadcast","method":"thread-stream-state-changed","version":11,"params":{"conversationId":"c",)"
    R"("change":{"type":"patches","revision":2,"baseRevision":1,"patches":[{"op":"replace","path":["requests"],)"
    R"("value":[{"id":"r7","method":"item/tool/requestUserInput","params":{"questions":[{"id":"q","question":"?",)"
    R"("options":[{"label":"1"}]}]}},{"id":"r8"}]}]}}})",
    R"({"type":"broadcast","method":"thread-stream-state-changed","version":11,"params":{"conversationId":"c",)"
    R"("change":{"type":"patches","revision":2,"baseRevision":1,"patches":[{"value":"text","op":"replace",)"
    R"("path":["requests",0]}]}}})",
    R"({"type":"broadcast","method":"thread-stream-state-changed","version":11,"params":{"conversationId":"c",)"
    R"("change":{"type":"patches","revision":2,"baseRevision":1,"patches":[{"op":"add","path":["requests",0,)"
    R"("params"],"value":{}}]}}})",
    R"({"type":"broadcast","method":"thread-stream-state-changed","version":11,"params":{"conversationId":"c",)"
    R"("change":{"type":"patches","revision":2,"baseRevision":1,"patches":[{"op":"add","path":"requests",)"
    R"("value":[]}]}}})",
    // The question broadcast: plain-text options and the event's own keys.
    R"({"type":"broadcast","method":"codex/event/request_user_input","params":{"thread_id":"c","call_id":"k",)"
    R"("turn_id":"t","questions":[{"id":"q","question":"选哪个？","multiSelect":true,"options":["甲",)"
    R"({"label":"乙","isOther":true,"icon":"x"}],"allow_multiple":false}]}})",
    R"({"type":"broadcast","method":"codex/event/request_user_input","params":{"threadId":"c","request_id":"k2",)"
    R"("questions":[{"id":"q","question":"口令？","isSecret":true,"is_other":true,"allowMultiple":true,)"
    R"("options":["好"]}]}})",
    R"({"type":"broadcast","method":"codex/event/request_user_input","params":{"conversationId":"c",)"
    R"("requestId":"k3","call_id":"k","questions":[{"id":"q","question":"?","isOther":false,"allow_multiple":true,)"
    R"("options":[{"label":"x","is_other":true}]}]}})",
    // Replies, as the client reads them.
    R"({"type":"response","requestId":"q-1","resultType":"success","handledByClientId":"desktop",)"
    R"("result":{"supportsUntrustedAppInput":true,"clientId":"follower-1","ok":true,"thread":{"turns":[1,2,3]}},)"
    R"("error":{"code":5},"method":"thread-owner-discovery"})",
    R"({"type":"response","requestId":"q-2","resultType":"error","error":"no-client-found"})",
};

// The members the tables keep that `value`, sitting at `part`, carries: by
// table (an entry's members are one table at two places) and key.
void collectKept(const json& value, CodexDesktopIPCFields::Part part,
                 std::set<std::pair<const CodexDesktopIPCFields::Member*, std::string>>& seen) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      const auto memberPart = CodexDesktopIPCFields::memberOf(part, key);
      if (!memberPart) continue;
      seen.insert({CodexDesktopIPCFields::membersOf(part).data(), key});
      collectKept(member, *memberPart, seen);
    }
  } else if (const auto element = CodexDesktopIPCFields::elementOf(part); element && value.is_array()) {
    for (const auto& item : value) collectKept(item, *element, seen);
  }
}

TEST(CodexDesktopIPCCodecTest, TheFixturesCarryEveryMemberTheBridgeReads) {
  using Part = CodexDesktopIPCFields::Part;
  std::set<std::pair<const CodexDesktopIPCFields::Member*, std::string>> seen;
  for (const char* text : kBodies) collectKept(json::parse(text), Part::Envelope, seen);
  for (int part = 0; part <= static_cast<int>(Part::Leaf); ++part) {
    const auto members = CodexDesktopIPCFields::membersOf(static_cast<Part>(part));
    for (const auto& member : members) {
      EXPECT_TRUE(seen.contains({members.data(), std::string(member.key)})) << member.key << " at part " << part;
    }
  }
}

// The conversation "c" at revision 1 with three request slots.
CodexDesktopIPCStreamProjection currentProjection() {
  return CodexDesktopIPCProjector::reduceThreadStreamState(json::parse(kBodies[0]), nullptr)
      .projection.value_or(CodexDesktopIPCStreamProjection{});
}

TEST(CodexDesktopIPCCodecTest, TheReducedBodyAnswersTheBridgeAsTheWholeOne) {
  CodexDesktopIPCStreamProjection atOne = currentProjection();
  ASSERT_EQ(atOne.requestSlots.size(), 3u);
  atOne.revision = 1;
  for (const char* text : kBodies) {
    SCOPED_TRACE(text);
    const json whole = json::parse(text);
    const auto reduced = CodexDesktopIPCCodec::parseBody(text);
    ASSERT_TRUE(reduced.ok()) << reduced.error().description();
    for (const CodexDesktopIPCStreamProjection* current : {static_cast<CodexDesktopIPCStreamProjection*>(nullptr), &atOne}) {
      EXPECT_EQ(CodexDesktopIPCProjector::reduceThreadStreamState(reduced.value(), current),
                CodexDesktopIPCProjector::reduceThreadStreamState(whole, current));
    }
    EXPECT_EQ(CodexDesktopIPCProjector::questionRequest(reduced.value()),
              CodexDesktopIPCProjector::questionRequest(whole));
    // What the client and the connector read of the envelope and a reply's result.
    using Part = CodexDesktopIPCFields::Part;
    const json reducedResult = reduced.value().value("result", json());
    const json wholeResult = whole.value("result", json());
    for (const auto& [kept, was, part] : {std::tuple{&reduced.value(), &whole, Part::Envelope},
                                          std::tuple{&reducedResult, &wholeResult, Part::Result}}) {
      for (const auto& member : CodexDesktopIPCFields::membersOf(part)) {
        if (member.part != Part::Leaf) continue;
        const std::string key(member.key);
        const json keptValue = kept->is_object() ? kept->value(key, json()) : json();
        const json wasValue = was->is_object() ? was->value(key, json()) : json();
        // A container where the bridge reads a plain value is kept empty.
        EXPECT_EQ(keptValue, wasValue.is_structured() ? json(wasValue.type()) : wasValue) << key;
      }
    }
    // What is kept is kept again, the same.
    const auto again = CodexDesktopIPCCodec::parseBody(CanonicalJson::write(reduced.value()).value());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), reduced.value());
  }
  // What was dropped: the conversation's items and the fields nobody reads.
  const json snapshot = CodexDesktopIPCCodec::parseBody(kBodies[0]).value();
  const json& state = snapshot["params"]["change"]["conversationState"];
  EXPECT_EQ(state, json::parse(R"({"id":"c","requests":[)"
                               R"({"id":"r1","method":"item/tool/requestUserInput","completed":false,"params":{)"
                               R"("questions":[{"id":"q1","header":null,"question":" 哪个？ ","isOther":true,)"
                               R"("options":[{"label":"A"},{"label":"B","is_other":true}]}]}},)"
                               R"({"id":"r2","method":"item/commandExecution/requestApproval","params":{}},)"
                               R"({"id":"r3","method":"item/tool/requestUserInput","completed":true,"params":{)"
                               R"("questions":[{"id":"q1","question":"好吗？","options":[]}]}}]})"));
  const json patches = CodexDesktopIPCCodec::parseBody(kBodies[3]).value()["params"]["change"]["patches"];
  ASSERT_EQ(patches.size(), 5u);
  EXPECT_EQ(patches[0], json::parse(R"({"op":"add","path":["turns",0,"items",3]})"));
  EXPECT_EQ(patches[1], json::parse(R"({"op":"replace","path":["turns",0,"items",0]})"))
      << "a value before its path is dropped once the path shows it unread";
  EXPECT_EQ(patches[3], json::parse(R"({"op":"replace","path":["requests",0],"value":{"id":"r1","completed":true}})"));
}

TEST(CodexDesktopIPCCodecTest, ARepeatedKeyReplacesTheEarlierMember) {
  // Two request entries of members the bridge reads only, so each is kept whole.
  const std::string a = R"({"id":"r1","method":"item/tool/requestUserInput","params":{"questions":[{"id":"q",)"
                        R"("question":"甲？","options":[{"label":"是"}]}]}})";
  const std::string b = R"({"id":"r2","method":"item/tool/requestUserInput","params":{"questions":[{"id":"q",)"
                        R"("question":"乙？","options":[{"label":"否"}]}]}})";
  const struct {
    const char* name;
    std::string patch;
    std::string want;  // the patch as kept
  } kCases[] = {
      {"a path into the request list after the value",
       R"({"op":"add","path":["turns"],"value":)" + a + R"(,"path":["requests",0]})",
       R"({"op":"add","path":["requests",0],"value":)" + a + "}"},
      {"a path away from it after the value",
       R"({"op":"add","path":["requests",0],"value":)" + a + R"(,"path":["turns",0]})",
       R"({"op":"add","path":["turns",0]})"},
      {"the value before every path", R"({"value":)" + a + R"(,"path":["turns"],"path":["requests",0]})",
       R"({"path":["requests",0],"value":)" + a + "}"},
      {"a value passed over, then a path into the list",
       R"({"path":["requests",0],"value":)" + a + R"(,"path":["turns"],"value":)" + b +
           R"(,"path":["requests",1]})",
       R"({"path":["requests",1],"value":)" + b + "}"},
      {"a value read, then a value passed over",
       R"({"path":["requests",0],"value":)" + a + R"(,"path":["turns"],"value":"items","path":["requests"]})",
       R"({"path":["requests"],"value":"items"})"},
      {"a value passed over, then a value read",
       R"({"path":["turns"],"value":)" + a + R"(,"path":["requests",0],"value":)" + b + "}",
       R"({"path":["requests",0],"value":)" + b + "}"},
      {"a repeated op", R"({"op":"add","path":["requests"],"op":"remove"})", R"({"op":"remove","path":["requests"]})"},
  };
  CodexDesktopIPCStreamProjection atOne = currentProjection();
  atOne.revision = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string body =
        R"({"type":"broadcast","method":"thread-stream-state-changed","version":11,"params":{"conversationId":"c",)"
        R"("change":{"type":"patches","revision":2,"baseRevision":1,"patches":[)" + c.patch + "]}}}";
    const json whole = json::parse(body);
    const auto reduced = CodexDesktopIPCCodec::parseBody(body);
    ASSERT_TRUE(reduced.ok()) << reduced.error().description();
    EXPECT_EQ(reduced.value()["params"]["change"]["patches"][0], json::parse(c.want));
    EXPECT_EQ(CodexDesktopIPCProjector::reduceThreadStreamState(reduced.value(), &atOne),
              CodexDesktopIPCProjector::reduceThreadStreamState(whole, &atOne));
  }
  // A value passed over is read as JSON once its path shows it kept.
  for (const std::string value : {"[1,}", "truex", "1.5e3x", R"({"id":"r1",})"}) {
    SCOPED_TRACE(value);
    const auto reduced = CodexDesktopIPCCodec::parseBody(
        R"({"params":{"change":{"patches":[{"path":["turns"],"value":)" + value + R"(,"path":["requests"]}]}}})");
    ASSERT_FALSE(reduced.ok());
    EXPECT_EQ(reduced.error().code, CanonicalJsonError::Code::Malformed);
  }
}

TEST(CodexDesktopIPCCodecTest, AKeptTextHoldsOnlyItsOwnBytes) {
  // The parser's buffer grows to the longest text read; what is kept after
  // it must not take that buffer along.
  const auto reduced = CodexDesktopIPCCodec::parseBody(R"({"params":{"turns":[")" + std::string(4 << 20, 'x') +
                                                       R"("],"conversationId":"c"},"type":"broadcast"})");
  ASSERT_TRUE(reduced.ok());
  EXPECT_EQ(reduced.value(), json({{"params", {{"conversationId", "c"}}}, {"type", "broadcast"}}));
  for (const json* kept : {&reduced.value()["params"]["conversationId"], &reduced.value()["type"]}) {
    EXPECT_LT(kept->get_ref<const std::string&>().capacity(), 1024u);
  }
}

TEST(CodexDesktopIPCCodecTest, RepliesKeepWhatTheClientReads) {
  const auto reply = CodexDesktopIPCCodec::parseBody(
      R"({"type":"response","requestId":"q-1","resultType":"success","handledByClientId":"desktop",)"
      R"("result":{"supportsUntrustedAppInput":true,"clientId":"follower-1","ok":true,"thread":{"turns":[1,2,3]}},)"
      R"("error":{"code":5},"method":"thread-owner-discovery"})");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value(), json::parse(R"({"type":"response","requestId":"q-1","resultType":"success",)"
                                       R"("handledByClientId":"desktop","result":{"supportsUntrustedAppInput":true,)"
                                       R"("clientId":"follower-1","ok":true},"error":{},)"
                                       R"("method":"thread-owner-discovery"})"));
}

TEST(CodexDesktopIPCFrameDecoderTest, ALimitBelowOneActsAsOne) {
  for (const std::int64_t limit : {0, -5}) {
    CodexDesktopIPCFrameDecoder decoder(limit);
    const auto skipped = decoder.append(rawFrame("{}"));
    ASSERT_TRUE(skipped.ok()) << "a two-byte body is over the limit";
    EXPECT_TRUE(skipped.value().empty());
    EXPECT_EQ(decoder.discardedOversizedFrameCount(), 1);
    ASSERT_TRUE(decoder.append(rawFrame("1")).ok());
    EXPECT_EQ(decoder.takeRefusals().back(),
              (CodexDesktopIPCFrameRefusal{CodexDesktopIPCFrameRefusal::Reason::Malformed, 1}))
        << "a one-byte body is within it, and read";
  }
}

TEST(CodexDesktopIPCErrorTest, DescriptionsAndEquality) {
  EXPECT_EQ(CodexDesktopIPCError::connectionFailed(111).description(), "连接 Codex Desktop IPC 失败（111）");
  EXPECT_EQ(CodexDesktopIPCError(Code::FrameTooLarge).description(), "Codex Desktop IPC 消息超过 64 MiB 上限");
  EXPECT_EQ(CodexDesktopIPCError::connectionFailed(32, "send"), CodexDesktopIPCError::connectionFailed(32));
  EXPECT_NE(CodexDesktopIPCError::connectionFailed(32), CodexDesktopIPCError::connectionFailed(104));
  EXPECT_NE(CodexDesktopIPCError(Code::Timeout), CodexDesktopIPCError(Code::Disconnected));
}

}  // namespace
}  // namespace velmoran::desktop_bridge
