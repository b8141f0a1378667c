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
  // null, boolean, number, string, object and array once (`[{},{}]` is three).
  // Beside its own text a built value takes up to 170 bytes (an empty object
  // under a 16-byte key in an object, measured with glibc's allocator; an
  // empty object in an array takes 81), so the budget, not the text's length,
  // is what bounds the memory.
  struct ParseLimits {
    std::uint64_t maxValues;
    int maxDepth;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  // What one value may add to the tree beside its text: the 170 bytes
  // measured and a margin for allocators that round up more.
  static constexpr std::uint64_t kTreeBytesPerValue = 192;
  // No parse builds more than this: a text's bytes and kTreeBytesPerValue for
  // each of its values together stay within it, whatever budget the caller
  // gives, so a source whose texts reach this size takes fewer values.
  static constexpr std::uint64_t kMaxTreeBytes = std::uint64_t{64} << 20;
  // The most values a text of `textBytes` may hold within kMaxTreeBytes.
  static constexpr std::uint64_t valueBudgetFor(std::uint64_t textBytes) {
    return textBytes >= kMaxTreeBytes ? 0 : (kMaxTreeBytes - textBytes) / kTreeBytesPerValue;
  }
  // 256 K values: 48 MiB of tree beside the text, so a text of up to 16 MiB
  // parsed within the default builds at most kMaxTreeBytes; a longer one
  // takes fewer values (valueBudgetFor).
  static constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 18;
  static constexpr ParseLimits kDefaultParseLimits{kMaxValues, kMaxDepth, std::nullopt};

  // Like parse(), within `limits` and within valueBudgetFor(text.size())
  // values (TooManyValues past either). The text is first read through
  // without building anything, counting values and depth and looking at the
  // deadline every few thousand values; only text within the limits is then
  // built.
  [[nodiscard]] static Result<nlohmann::json, CanonicalJsonError> parseBounded(std::string_view text,
                                                                               const ParseLimits& limits);
  // Appends one JSON string literal, escaped as write() does. False when
  // `text` is not valid UTF-8 (nothing is appended then).
  static bool appendString(std::string& out, std::string_view text);

};

static_assert(CanonicalJson::kMaxValues <= CanonicalJson::valueBudgetFor(std::uint64_t{16} << 20));

}  // namespace velmoran
