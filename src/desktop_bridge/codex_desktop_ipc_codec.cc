#include "desktop_bridge/codex_desktop_ipc_codec.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "desktop_bridge/codex_desktop_ipc_fields.h"
#include "platform/unicode_text.h"

namespace velmoran::desktop_bridge {

namespace {

using nlohmann::json;
using ErrorCode = CanonicalJsonError::Code;
using Fields = CodexDesktopIPCFields;
using Part = Fields::Part;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The longest raw key that can still name a member of the tables: every
// table key is under 32 characters, each at most 6 bytes escaped ("\u0069").
constexpr std::size_t kMaxRawKeyBytes = 6 * 32;
static_assert([] {
  for (int part = 0; part <= static_cast<int>(Part::Leaf); ++part) {
    for (const auto& member : Fields::membersOf(static_cast<Part>(part))) {
      if (member.key.size() >= 32) return false;
    }
  }
  return true;
}());

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Where a value that is not a String or a container ends.
bool endsWord(char c) { return isSpace(c) || std::strchr(",:]}[{\"", c) != nullptr; }

// A patch's "value" is read only when its "path" leads into the request
// list; a conversation's other changes (its items, often large) are not.
bool changesRequests(const json& patch) {
  const auto path = patch.find("path");
  if (path == patch.end() || !path->is_array()) return false;
  const auto& steps = path->get_ref<const json::array_t&>();
  return !steps.empty() && steps.front().is_string() && steps.front().get_ref<const std::string&>() == "requests";
}

// The four hexadecimal digits at `at` of `text`.
std::optional<std::uint32_t> hexUnit(std::string_view text, std::size_t at) {
  if (text.size() < at + 4) return std::nullopt;
  std::uint32_t unit = 0;
  const char* begin = text.data() + at;
  const auto [end, error] = std::from_chars(begin, begin + 4, unit, 16);
  if (error != std::errc() || end != begin + 4) return std::nullopt;
  return unit;
}

template <typename Out>
void appendScalar(Out& out, std::uint32_t scalar) {
  char bytes[4];
  std::size_t length = 0;
  if (scalar < 0x80) {
    bytes[length++] = static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    bytes[length++] = static_cast<char>(0xC0 | (scalar >> 6));
    bytes[length++] = static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    bytes[length++] = static_cast<char>(0xE0 | (scalar >> 12));
    bytes[length++] = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    bytes[length++] = static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    bytes[length++] = static_cast<char>(0xF0 | (scalar >> 18));
    bytes[length++] = static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    bytes[length++] = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    bytes[length++] = static_cast<char>(0x80 | (scalar & 0x3F));
  }
  out.append(std::string_view(bytes, length));
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes of a String as they are kept: valid UTF-8 as it is, and each
// maximal ill-formed subpart as U+FFFD (UnicodeText::replacingInvalidUtf8),
// a slice at a time, so that counting builds no more than a slice. A slice
// ends where a reading of the whole starts afresh: before a byte that
// cannot continue a scalar, or before a continuation byte with three more
// right before it, as a lead byte takes at most three. Elsewhere in a run
// of continuation bytes the lead before the run may still be taking them.
template <typename Out>
void appendAsUtf8(std::string_view bytes, Out& out) {
  constexpr std::size_t kSliceBytes = 4096;
  while (!bytes.empty() && !out.full()) {
    std::size_t end = std::min(bytes.size(), kSliceBytes);
    if (end < bytes.size() && isContinuation(bytes[end])) {
      std::size_t before = 0;
      while (before < 3 && isContinuation(bytes[end - 1 - before])) ++before;
      // The slice ends before the lead of the run, which is in it.
      if (before < 3) end -= before + 1;
    }
    const std::string_view slice = bytes.substr(0, end);
    if (UnicodeText::isValidUtf8(slice)) {
      out.append(slice);
    } else {
      out.append(UnicodeText::replacingInvalidUtf8(slice));
    }
    bytes.remove_prefix(end);
  }
}

// Where decodeString() puts the text: counted, or appended to a String.
// An escape always gives whole scalars, which neither end nor start an
// ill-formed subpart, so the bytes between escapes are made valid alone.
struct Counter {
  std::size_t bytes = 0;
  // Past this the count stops: the text is refused whatever the rest.
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  bool replaced = false;  // whether any bytes were not UTF-8
  bool full() const { return bytes > limit; }
  void append(std::string_view text) { bytes += text.size(); }
  void appendBytes(std::string_view raw) {
    // U+FFFD is never shorter than what it stands for: bytes past the limit
    // as they are are past it made valid, and need no look.
    if (bytes + raw.size() > limit || UnicodeText::isValidUtf8(raw)) {
      append(raw);
    } else {
      replaced = true;
      appendAsUtf8(raw, *this);
    }
  }
};
struct Appender {
  std::string& text;
  bool valid;  // the bytes are known to be UTF-8, or are kept as they are
  bool full() const { return false; }
  void append(std::string_view more) { text.append(more); }
  void appendBytes(std::string_view raw) {
    if (valid) {
      append(raw);
    } else {
      appendAsUtf8(raw, *this);
    }
  }
};

// Decodes the text between a String's quotes, escapes included. An escaped
// surrogate without its other half becomes U+FFFD: JavaScript writes one
// for a String cut inside an emoji. Other bytes go to Out::appendBytes().
// False for an escape JSON does not have.
template <typename Out>
bool decodeString(std::string_view raw, Out& out) {
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t slash = raw.find('\\', at);
    if (slash == std::string_view::npos || slash + 1 == raw.size()) {
      out.appendBytes(raw.substr(at));
      return slash == std::string_view::npos;
    }
    out.appendBytes(raw.substr(at, slash - at));
    at = slash + 2;
    switch (raw[slash + 1]) {
      case '"': out.append("\""); break;
      case '\\': out.append("\\"); break;
      case '/': out.append("/"); break;
      case 'b': out.append("\b"); break;
      case 'f': out.append("\f"); break;
      case 'n': out.append("\n"); break;
      case 'r': out.append("\r"); break;
      case 't': out.append("\t"); break;
      case 'u': {
        const auto unit = hexUnit(raw, at);
        if (!unit) return false;
        at += 4;
        std::optional<std::uint32_t> scalar;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          const auto low = raw.substr(at, 2) == "\\u" ? hexUnit(raw, at + 2) : std::nullopt;
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            scalar = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
            at += 6;
          }
        } else if (*unit < 0xDC00 || *unit > 0xDFFF) {
          scalar = *unit;
        }
        if (scalar) {
          appendScalar(out, *scalar);
        } else {
          out.append(kReplacement);
        }
        break;
      }
      default: return false;
    }
  }
  return true;
}

// Whether a JSON number out of a double's range lies too close to zero
// rather than too far from it: its first significant digit, moved by its
// exponent, falls below the units. The two are hundreds of powers of ten
// apart, so the exponent is read only to 12 digits.
bool nearZero(std::string_view number) {
  if (number.front() == '-') number.remove_prefix(1);
  const std::size_t mantissaEnd = std::min(number.find_first_of("eE"), number.size());
  const std::string_view mantissa = number.substr(0, mantissaEnd);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;
  const std::int64_t magnitude = first < point ? static_cast<std::int64_t>(point - first - 1)
                                               : -static_cast<std::int64_t>(first - point);
  std::int64_t exponent = 0;
  if (mantissaEnd < number.size()) {
    std::string_view digits = number.substr(mantissaEnd + 1);
    const bool negative = digits.front() == '-';
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.size() > 12) {
      exponent = 1'000'000'000'000;
    } else if (!digits.empty()) {
      std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent < 0;
}

// How many levels of containers a value kept at `part` can have, its own
// included: where the bridge reads a plain value an empty container may
// stand. No part lies inside itself, so this is finite; a table that made
// one would not compile.
constexpr int keptLevels(Part part) {
  int below = 0;
  for (const auto& member : Fields::membersOf(part)) below = std::max(below, keptLevels(member.part));
  if (const auto element = Fields::elementOf(part)) below = std::max(below, keptLevels(*element));
  return 1 + below;
}
// So what is kept can always be written again.
static_assert(keptLevels(Part::Envelope) < CodexDesktopIPCCodec::kMaxNestingDepth);

// Reads a body through once and builds only what the tables keep. Kept
// levels are read by recursion along the tables, keptLevels() deep at most
// whatever the body; whatever lies below a dropped member is passed over by
// one loop.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : begin_(body.data()), at_(body.data()), end_(body.data() + body.size()) {}

  Result<json, CanonicalJsonError> read() {
    // A byte order mark, which JSON readers pass over.
    if (end_ - at_ >= 3 && std::memcmp(at_, "\xEF\xBB\xBF", 3) == 0) at_ += 3;
    skipSpace();
    json body;
    if (at_ == end_ || *at_ != '{') {
      fail(ErrorCode::Malformed);
    } else if (readValue(Part::Envelope, 0, body)) {
      skipSpace();
      if (at_ != end_) fail(ErrorCode::Malformed);
    }
    if (refusal_) {
      return Err(CanonicalJsonError{*refusal_, keptValues_, static_cast<std::size_t>(at_ - begin_) + 1});
    }
    return body;
  }

 private:
  bool fail(ErrorCode code) {
    if (!refusal_) refusal_ = code;
    return false;
  }

  void skipSpace() {
    while (at_ != end_ && isSpace(*at_)) ++at_;
  }

  bool take(char c) {
    skipSpace();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  // Counts a value about to be kept: its text and the key of its member.
  // False past the bound, before anything of it is built.
  bool count(std::size_t keyBytes, std::size_t textBytes) {
    kept_ += CanonicalJson::kTreeBytesPerValue + keyBytes + textBytes;
    ++keptValues_;
    return kept_ <= CodexDesktopIPCCodec::kMaxKeptTreeBytes || fail(ErrorCode::TooManyValues);
  }

  // The text between the quotes of the String that starts here, and past it.
  bool string(std::string_view& raw) {
    if (at_ == end_ || *at_ != '"') return fail(ErrorCode::Malformed);
    const char* open = at_ + 1;
    for (const char* from = open;;) {
      const char* quote = static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end_ - from)));
      if (!quote) {
        at_ = end_;
        return fail(ErrorCode::Malformed);
      }
      // Escaped when an odd run of backslashes comes before it.
      const char* slashes = quote;
      while (slashes > open && slashes[-1] == '\\') --slashes;
      if ((quote - slashes) % 2 == 0) {
        raw = std::string_view(open, static_cast<std::size_t>(quote - open));
        at_ = quote + 1;
        return true;
      }
      from = quote + 1;
    }
  }

  // Passes over the value that starts here, building and checking nothing
  // but where it ends.
  bool skipValue() {
    skipSpace();
    if (at_ == end_) return fail(ErrorCode::Malformed);
    std::string_view raw;
    if (*at_ == '"') return string(raw);
    if (*at_ != '{' && *at_ != '[') {
      const char* start = at_;
      while (at_ != end_ && !endsWord(*at_)) ++at_;
      return at_ != start || fail(ErrorCode::Malformed);
    }
    // Brackets of either kind count alike; Strings inside go whole.
    for (std::size_t depth = 0; at_ != end_;) {
      switch (*at_) {
        case '"':
          if (!string(raw)) return false;
          continue;
        case '{':
        case '[': ++depth; break;
        case '}':
        case ']':
          if (--depth == 0) {
            ++at_;
            return true;
          }
          break;
        default: break;
      }
      ++at_;
    }
    return fail(ErrorCode::Malformed);
  }

  // Reads the value that starts here into `out`, as the bridge reads one at
  // `part`; `keyBytes` is its member's key.
  bool readValue(Part part, std::size_t keyBytes, json& out) {
    skipSpace();
    if (at_ == end_) return fail(ErrorCode::Malformed);
    if (*at_ == '"') return readString(keyBytes, out);
    if (*at_ != '{' && *at_ != '[') return count(keyBytes, 0) && readWord(out);
    const bool isObject = *at_ == '{';
    if (!count(keyBytes, 0)) return false;
    out = isObject ? json::object() : json::array();
    const auto element = Fields::elementOf(part);
    if (isObject ? Fields::membersOf(part).empty() : !element) {
      return skipValue();  // kept empty: its kind is all the bridge looks at
    }
    ++at_;
    return isObject ? readMembers(part, out) : readElements(*element, out);
  }

  bool readMembers(Part part, json& object) {
    if (take('}')) return true;
    // The last "value" of a patch when it was passed over (its "path" did
    // not lead into the request list, or was still to come); empty if none.
    std::string_view unreadValue;
    do {
      skipSpace();
      std::string_view raw;
      if (!string(raw)) return false;
      if (!take(':')) return fail(ErrorCode::Malformed);
      std::string key;
      Appender appender{key, /*valid=*/true};  // compared only with the tables' ASCII keys
      auto memberPart = raw.size() <= kMaxRawKeyBytes && decodeString(raw, appender)
                            ? Fields::memberOf(part, key)
                            : std::nullopt;
      if (memberPart == Part::PatchValue) {
        unreadValue = {};
        if (!changesRequests(object)) {
          object.erase(key);
          skipSpace();
          const char* const start = at_;
          if (!skipValue()) return false;
          unreadValue = std::string_view(start, static_cast<std::size_t>(at_ - start));
          continue;
        }
      }
      // A repeated key replaces the earlier member, as a whole parse does.
      if (memberPart ? !readValue(*memberPart, key.size(), object[key]) : !skipValue()) return false;
    } while (take(','));
    if (!take('}')) return fail(ErrorCode::Malformed);
    if (part != Part::Patch) return true;
    // The last "path" decides: a later one may lead into the request list
    // or away from it.
    if (!changesRequests(object)) {
      object.erase("value");
    } else if (!unreadValue.empty()) {
      const char* const after = at_;
      at_ = unreadValue.data();
      if (!readValue(Part::PatchValue, std::string_view("value").size(), object["value"])) return false;
      // Read as JSON, it must end where it was passed over.
      if (at_ != unreadValue.data() + unreadValue.size()) return fail(ErrorCode::Malformed);
      at_ = after;
    }
    return true;
  }

  bool readElements(Part part, json& array) {
    if (take(']')) return true;
    do {
      array.push_back(nullptr);
      if (!readValue(part, 0, array.back())) return false;
    } while (take(','));
    return take(']') || fail(ErrorCode::Malformed);
  }

  // Counted before it is built, U+FFFD in place of what is not UTF-8
  // included, and built once at its length.
  bool readString(std::size_t keyBytes, json& out) {
    std::string_view raw;
    if (!string(raw)) return false;
    Counter counter{.limit = CodexDesktopIPCCodec::kMaxKeptTreeBytes};
    if (!decodeString(raw, counter)) return fail(ErrorCode::Malformed);
    if (!count(keyBytes, counter.bytes)) return false;
    std::string text;
    text.reserve(counter.bytes);
    Appender appender{text, !counter.replaced};
    decodeString(raw, appender);
    out = std::move(text);
    return true;
  }

  // A number, true, false or null, read as JSON reads it.
  bool readWord(json& out) {
    for (const auto& [word, value] : {std::pair{std::string_view("true"), json(true)},
                                      std::pair{std::string_view("false"), json(false)},
                                      std::pair{std::string_view("null"), json(nullptr)}}) {
      if (static_cast<std::size_t>(end_ - at_) >= word.size() && std::string_view(at_, word.size()) == word) {
        at_ += word.size();
        out = value;
        return true;
      }
    }
    const char* start = at_;
    const auto digits = [&] {
      const char* first = at_;
      while (at_ != end_ && isDigit(*at_)) ++at_;
      return at_ != first;
    };
    if (at_ != end_ && *at_ == '-') ++at_;
    if (at_ != end_ && *at_ == '0') {
      ++at_;
    } else if (!digits()) {
      return fail(ErrorCode::Malformed);
    }
    bool integral = true;
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      integral = false;
      if (!digits()) return fail(ErrorCode::Malformed);
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      integral = false;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (!digits()) return fail(ErrorCode::Malformed);
    }
    // As nlohmann builds it: a negative integer signed, a positive one
    // unsigned, either past 64 bits and every other number a double.
    if (integral) {
      std::int64_t negative = 0;
      std::uint64_t positive = 0;
      if (*start == '-' ? std::from_chars(start, at_, negative).ec == std::errc()
                        : std::from_chars(start, at_, positive).ec == std::errc()) {
        out = *start == '-' ? json(negative) : json(positive);
        return true;
      }
    }
    double number = 0;
    const auto parsed = std::from_chars(start, at_, number);
    if (parsed.ec == std::errc::result_out_of_range) {
      if (!nearZero(std::string_view(start, static_cast<std::size_t>(at_ - start)))) {
        return fail(ErrorCode::Malformed);  // no double holds it, and no writer writes it
      }
      number = *start == '-' ? -0.0 : 0.0;
    } else if (parsed.ec != std::errc() || parsed.ptr != at_) {
      return fail(ErrorCode::Malformed);
    }
    out = number;
    return true;
  }

  const char* const begin_;
  const char* at_;
  const char* const end_;
  std::uint64_t kept_ = 0;
  std::uint64_t keptValues_ = 0;
  std::optional<ErrorCode> refusal_;
};

}  // namespace

Result<std::string, CodexDesktopIPCError> CodexDesktopIPCCodec::encodeFrame(const nlohmann::json& message) {
  if (!message.is_object()) return Err(CodexDesktopIPCError(CodexDesktopIPCError::Code::MalformedFrame, "not an object"));
  auto body = CanonicalJson::write(message);
  if (!body) return Err(CodexDesktopIPCError(CodexDesktopIPCError::Code::MalformedFrame, "cannot serialise"));
  if (body->empty() || body->size() > static_cast<std::uint64_t>(kMaxFrameBytes)) {
    return Err(CodexDesktopIPCError(CodexDesktopIPCError::Code::FrameTooLarge, std::to_string(body->size()) + " bytes"));
  }
  const auto length = static_cast<std::uint32_t>(body->size());
  std::string frame;
  frame.reserve(4 + body->size());
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  frame += *body;
  return frame;
}

Result<nlohmann::json, CanonicalJsonError> CodexDesktopIPCCodec::parseBody(std::string_view body) {
  return BodyReader(body).read();
}

}  // namespace velmoran::desktop_bridge
