#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.h"

namespace velmoran {

// Why a bounded parse refused its text. A value; any thread.
struct CanonicalJsonError {
  enum class Code {
    Malformed,       // not exactly one JSON value
    TooDeep,         // nests deeper than the limit
    TooManyValues,   // more values than the budget
    DeadlinePassed,  // the deadline came before the text was read through
  };
  Code code = Code::Malformed;
  // Values counted when the reading stopped; nothing was built for them.
  std::uint64_t valuesSeen = 0;
  // Malformed: bytes of the text read up to and including the one that
  // broke it (the text's length and one more when it ended too early).
  std::size_t bytesRead = 0;

  // Where a Malformed text broke, counted from 1: the line, and the
  // character in it (a UTF-8 sequence counts once), so a person can find
  // the place without anybody quoting the text.
  struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
  };
  Position positionIn(std::string_view text) const;
  // Malformed: whether the text ended before its value did.
  bool endedEarly(std::string_view text) const { return code == Code::Malformed && bytesRead > text.size(); }

  // For the log: "JSON over the value budget (1048577 values read)", ...
  std::string description() const;
};

// The JSON text the system writes for other programs and for digests:
// keys in ascending byte order, no whitespace, "/" written as "\/", text
// outside ASCII as raw UTF-8. Digests depend on every byte, so all such JSON
// goes through here, never through nlohmann's dump(). Pure; any thread.
struct CanonicalJson {
  static constexpr int kMaxDepth = 256;

  // None when a text is not valid UTF-8, a number is not finite, or the value
  // nests deeper than kMaxDepth.
  static std::optional<std::string> write(const nlohmann::json& value);
  // Parses without throwing, within kDefaultParseLimits; none for anything
  // that is not one JSON value or passes them.
  static std::optional<nlohmann::json> parse(std::string_view text);

  // What a parse of text from another program may cost. A value counts each
  // null, boolean, number, string, object and array once (`[{},{}]` is three);
  // a built value takes up to about 120 bytes beside its text (an empty
  // object in an object), so the budget, not the text's length, is what
  // bounds the memory.
  struct ParseLimits {
    std::uint64_t maxValues;
    int maxDepth;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  // About 1 M values: some 120 MB for the worst shapes, many times what a
  // long conversation holds.
  static constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 20;
  static constexpr ParseLimits kDefaultParseLimits{kMaxValues, kMaxDepth, std::nullopt};

  // Like parse(), within `limits`. The text is first read through without
  // building anything, counting values and depth and looking at the deadline
  // every few thousand values; only text within the limits is then built.
  [[nodiscard]] static Result<nlohmann::json, CanonicalJsonError> parseBounded(std::string_view text,
                                                                               const ParseLimits& limits);
  // Appends one JSON string literal, escaped as write() does. False when
  // `text` is not valid UTF-8 (nothing is appended then).
  static bool appendString(std::string& out, std::string_view text);

};

}  // namespace velmoran
