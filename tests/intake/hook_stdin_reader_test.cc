/*
 * Checks two parts of HookStdinReader: read, which takes bytes from a descriptor up to a limit and
 * reports whether more came, and hookEventName, which finds a hook's name in raw text. The read
 * cases go through a real pipe filled by a second thread, because input larger than the pipe's
 * buffer would block a writer on the reading thread. The name cases are plain strings, as the
 * search works on text that is not valid JSON or is cut off.
 */
#include "intake/hook_stdin_reader.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace velmoran::intake {
namespace {

// Feeds `bytes` into a pipe from another thread in pieces of `piece` bytes
// and reads the other end with the reader.
HookStdinReader::Input readThroughPipe(const std::string& bytes, std::size_t piece, std::size_t limit) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      // The last piece may be shorter: 5000 bytes in pieces of 7 end with one of 2.
      const std::size_t n = std::min(piece, bytes.size() - at);
      EXPECT_EQ(::write(fds[1], bytes.data() + at, n), static_cast<ssize_t>(n));
    }
    ::close(fds[1]);
  });
  // The reader has to go on past the limit until the writer closes its end. Ten MiB does not fit
  // in a pipe, so a reader that stopped at 262144 bytes would leave the writer blocked and the
  // join below waiting for ever.
  auto input = HookStdinReader::read(fds[0], limit);
  // Joined before the read end is closed, or a write still to come would raise SIGPIPE.
  writer.join();
  ::close(fds[0]);
  return input;
}

TEST(HookStdinReaderTest, KeepsUpToTheLimitAndReadsTheRestAway) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t piece;
    bool wantTruncated;
  };
  constexpr std::size_t kLimit = 262144;
  const Case kCases[] = {
      {"empty", 0, 1, false},
      {"small pieces", 5000, 7, false},
      {"exactly the limit", kLimit, 16384, false},
      {"one byte over", kLimit + 1, 4096, true},
      {"ten MiB", 10 * 1024 * 1024, 65536, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.size, '\0');
    // A running alphabet, unlike one repeated letter, lets swapped pieces show up in the
    // comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    const auto input = readThroughPipe(bytes, c.piece, kLimit);
    EXPECT_EQ(input.truncated, c.wantTruncated);
    EXPECT_EQ(input.bytes, bytes.substr(0, kLimit));
  }
}

TEST(HookStdinReaderTest, FindsTheFirstHookNameInRawText) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  const std::string name64(64, 'N');
  const Case kCases[] = {
      {"snake key", R"({"session_id":"s","hook_event_name":"PreToolUse"})", "PreToolUse"},
      {"camel key", R"({"hookEventName":"Stop"})", "Stop"},
      {"white space around the colon", "{\"hook_event_name\" \t\r\n:  \"Stop\"}", "Stop"},
      {"no-break space counts as space", "{\"hookEventName\"\xC2\xA0:\"Stop\"}", "Stop"},
      {"first occurrence wins", R"({"hookEventName":"A","hook_event_name":"B"})", "A"},
      {"nested first occurrence", R"({"x":{"hook_event_name":"Inner"},"hook_event_name":"Outer"})", "Inner"},
      {"not JSON, cut off", R"(garbage "hook_event_name":"Stop","cwd":"/tm)", "Stop"},
      {"64 bytes", "{\"hook_event_name\":\"" + name64 + "\"}", name64},
      {"65 bytes", "{\"hook_event_name\":\"" + name64 + "X\"}", std::nullopt},
      {"escaped quotation mark", R"({"hook_event_name":"St\"op"})", std::nullopt},
      {"backslash, later key still found", R"({"hook_event_name":"a\b","hookEventName":"Stop"})", "Stop"},
      {"empty value", R"({"hook_event_name":""})", std::nullopt},
      {"control character", "{\"hook_event_name\":\"St\top\"}", std::nullopt},
      {"format character", "{\"hook_event_name\":\"St\xE2\x80\x8Dop\"}", std::nullopt},
      {"invalid UTF-8 becomes U+FFFD", "{\"hook_event_name\":\"A\xFF\"}", "A\xEF\xBF\xBD"},
      {"number value", R"({"hook_event_name":3})", std::nullopt},
      {"key without quotes", R"({hook_event_name:"Stop"})", std::nullopt},
      {"longer key", R"({"xhook_event_name":"Stop"})", std::nullopt},
      {"unterminated value", R"({"hook_event_name":"Sto)", std::nullopt},
      {"empty input", "", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HookStdinReader::hookEventName(c.text), c.want);
  }
}

// Inputs built to make a backtracking matcher work hard must still be
// answered in one pass.
TEST(HookStdinReaderTest, AdversarialInputsEndWithoutAMatch) {
  // Each key here has a value with backslashes, which is refused, so the search must start again
  // at every repeat.
  std::string repeatedKeys;
  while (repeatedKeys.size() < 262144) repeatedKeys += "\"hook_event_name\" :  \"x\\\\";
  EXPECT_EQ(HookStdinReader::hookEventName(repeatedKeys), std::nullopt);
  std::string quotes(262144, '"');
  EXPECT_EQ(HookStdinReader::hookEventName(quotes), std::nullopt);
  // The key is found, but no colon follows the 262000 spaces.
  std::string spaces = "\"hookEventName\"" + std::string(262000, ' ');
  EXPECT_EQ(HookStdinReader::hookEventName(spaces), std::nullopt);
}

}  // namespace
}  // namespace velmoran::intake
