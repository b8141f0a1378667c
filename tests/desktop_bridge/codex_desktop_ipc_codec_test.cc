#include "desktop_bridge/codex_desktop_ipc_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_bridge/codex_desktop_ipc_frame_decoder.h"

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
  const std::string bytes = frame({{"n", 1}}) + frame({{"n", 2}}) + frame({{"n", 3}, {"pad", std::string(300, 'p')}});
  // Every way of cutting the stream in two gives the same three objects.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
    std::vector<json> got = decoder.append(bytes.substr(0, cut)).value();
    const auto rest = decoder.append(bytes.substr(cut));
    got.insert(got.end(), rest.value().begin(), rest.value().end());
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)]["n"], i + 1);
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
  const std::string bytes = rawFrame(huge) + frame({{"after", true}});
  std::vector<json> got;
  for (std::size_t at = 0; at < bytes.size(); at += 97) {
    const auto decoded = decoder.append(std::string_view(bytes).substr(at, 97));
    got.insert(got.end(), decoded.value().begin(), decoded.value().end());
    EXPECT_LE(decoder.bufferedByteCount(), 97u + 4u) << "the oversized body is never buffered";
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], json({{"after", true}}));
  EXPECT_EQ(decoder.discardedOversizedFrameCount(), 1);
  EXPECT_EQ(decoder.takeErrorCodes(), std::vector<std::string>{"frame_too_large"});
  EXPECT_TRUE(decoder.takeErrorCodes().empty());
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
  EXPECT_EQ(decoder.append(frame({{"k", 1}})).value().size(), 1u);
}

TEST(CodexDesktopIPCFrameDecoderTest, MalformedFramesFailAndEmptyTheBuffer) {
  std::string deep = std::string(CodexDesktopIPCCodec::kMaxNestingDepth + 1, '[') +
                     std::string(CodexDesktopIPCCodec::kMaxNestingDepth + 1, ']');
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"zero length", lengthPrefix(0) + "{}"},
      {"array", rawFrame("[1,2]")},
      {"bare number", rawFrame("42")},
      {"not JSON", rawFrame("{\"a\":")},
      {"two values", rawFrame("{}{}")},
      {"invalid UTF-8", rawFrame("{\"a\":\"\xc3\x28\"}")},
      {"nested too deep", rawFrame("{\"a\":" + deep + "}")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
    const auto decoded = decoder.append(frame({{"first", 1}}) + c.bytes + frame({{"later", 1}}));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().code, Code::MalformedFrame);
    EXPECT_EQ(decoder.bufferedByteCount(), 0u);
  }
}

// A body just under the frame limit that is one object holding 21 M empty
// objects: 2 GB once built.
std::string manyEmptyObjectsBody() {
  std::string body = "{\"a\":[{}";
  const std::size_t objects = static_cast<std::size_t>(CodexDesktopIPCCodec::kMaxFrameBytes / 3) - 16;
  body.reserve(3 * objects + 16);
  for (std::size_t i = 1; i < objects; ++i) body += ",{}";
  body += "]}";
  return body;
}

TEST(CodexDesktopIPCFrameDecoderTest, AFrameOfManyEmptyObjectsIsRefusedBeforeItIsBuilt) {
  const std::string body = manyEmptyObjectsBody();
  ASSERT_LE(body.size(), static_cast<std::size_t>(CodexDesktopIPCCodec::kMaxFrameBytes));

  // The reading stops at the first value over the budget, so only the count
  // of values, never the tree, grows with the body. A body this long leaves
  // room for a few thousand values.
  const auto parsed = CodexDesktopIPCCodec::parseBody(body);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().code, CanonicalJsonError::Code::TooManyValues);
  EXPECT_EQ(parsed.error().valuesSeen, CanonicalJson::valueBudgetFor(body.size()) + 1);

  CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
  const auto decoded = decoder.append(frame({{"first", 1}}) + rawFrame(body));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().code, Code::MalformedFrame);
  EXPECT_EQ(decoder.bufferedByteCount(), 0u);
}

// {"a":[{},... `objects` times],"t":"<textBytes of x>"}: a refusal comes
// before the reading reaches the long text.
std::string textAndObjectsBody(std::size_t textBytes, std::size_t objects) {
  std::string body = "{\"a\":[";
  body.reserve(3 * objects + textBytes + 16);
  for (std::size_t i = 0; i < objects; ++i) body += i == 0 ? "{}" : ",{}";
  body += "],\"t\":\"";
  body.append(textBytes, 'x');
  body += "\"}";
  return body;
}

TEST(CodexDesktopIPCFrameDecoderTest, AFrameWhoseTreeWouldPass64MiBIsRefusedAndALargeOrdinaryOneIsRead) {
  struct Case {
    const char* name;
    std::size_t textBytes;
    std::size_t objects;
    bool wantRead;
  };
  const Case kCases[] = {
      // 900 KB that would build 24 MiB.
      {"a small frame of 300 K empty objects", 0, 300'000, false},
      {"40 MiB of text and 140 K values", 40u << 20, 140'000, false},
      {"20 MiB of text and 200 K values", 20u << 20, 200'000, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string body = textAndObjectsBody(c.textBytes, c.objects);
    CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
    const auto decoded = decoder.append(rawFrame(body) + frame({{"later", 1}}));
    if (!c.wantRead) {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().code, Code::MalformedFrame);
      const auto parsed = CodexDesktopIPCCodec::parseBody(body);
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().code, CanonicalJsonError::Code::TooManyValues);
      continue;
    }
    ASSERT_TRUE(decoded.ok()) << decoded.error().detail;
    ASSERT_EQ(decoded.value().size(), 2u);
    EXPECT_EQ(decoded.value()[0]["t"].get_ref<const std::string&>().size(), c.textBytes);
    EXPECT_EQ(decoded.value()[0]["a"].size(), c.objects);
  }
}

TEST(CodexDesktopIPCFrameDecoderTest, NestingUpToTheLimitAndBracketsInTextAreAccepted) {
  const int inner = CodexDesktopIPCCodec::kMaxNestingDepth - 1;  // the object itself is one level
  const std::string body = "{\"a\":" + std::string(static_cast<std::size_t>(inner), '[') +
                           std::string(static_cast<std::size_t>(inner), ']') + ",\"t\":\"[[[{{\\\"\"}";
  CodexDesktopIPCFrameDecoder decoder(CodexDesktopIPCCodec::kMaxFrameBytes);
  const auto decoded = decoder.append(rawFrame(body));
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded.value().size(), 1u);
  EXPECT_EQ(decoded.value()[0]["t"], "[[[{{\"");
  EXPECT_TRUE(CodexDesktopIPCCodec::encodeFrame(decoded.value()[0]).ok()) << "what is read can be written again";
}

TEST(CodexDesktopIPCFrameDecoderTest, ALimitBelowOneActsAsOne) {
  for (const std::int64_t limit : {0, -5}) {
    CodexDesktopIPCFrameDecoder decoder(limit);
    const auto skipped = decoder.append(rawFrame("{}"));
    ASSERT_TRUE(skipped.ok()) << "a two-byte body is over the limit";
    EXPECT_TRUE(skipped.value().empty());
    EXPECT_EQ(decoder.discardedOversizedFrameCount(), 1);
    EXPECT_FALSE(decoder.append(rawFrame("1")).ok()) << "a one-byte body is within it, and parsed";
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
