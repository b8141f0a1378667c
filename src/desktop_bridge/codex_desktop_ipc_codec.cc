#include "desktop_bridge/codex_desktop_ipc_codec.h"

#include <span>
#include <vector>

namespace velmoran::desktop_bridge {

namespace {

using nlohmann::json;
using ErrorCode = CanonicalJsonError::Code;

// What a value of a frame body is to the bridge, by where it sits. The
// tables below are every member the client, the connector and the projector
// read; a member missing here is dropped from every frame.
enum class Part {
  Envelope,     // the body itself
  Result,       // "result" of a reply
  Params,       // "params" of a broadcast
  Change,       // "params"."change" of a stream broadcast
  State,        // a snapshot's "conversationState"
  Patches,      // a change's "patches"
  Patch,        // one patch
  Path,         // a patch's "path"
  PatchValue,   // a patch's "value": one request entry or a list of them
  Entries,      // the request list
  Entry,        // one request entry
  EntryParams,  // an entry's "params"
  Questions,
  Question,
  Options,
  Option,  // an object, or a plain label
  Leaf,    // a String, number, Boolean or null the bridge reads as it is
};

struct Member {
  std::string_view key;
  Part part;
};

constexpr Member kEnvelope[] = {
    {"error", Part::Leaf},         {"handledByClientId", Part::Leaf}, {"method", Part::Leaf},
    {"params", Part::Params},      {"requestId", Part::Leaf},         {"result", Part::Result},
    {"resultType", Part::Leaf},    {"sourceClientId", Part::Leaf},    {"type", Part::Leaf},
    {"version", Part::Leaf},
};
constexpr Member kResult[] = {
    {"clientId", Part::Leaf}, {"ok", Part::Leaf}, {"supportsUntrustedAppInput", Part::Leaf}};
constexpr Member kParams[] = {
    {"call_id", Part::Leaf},   {"change", Part::Change},       {"conversationId", Part::Leaf},
    {"hostId", Part::Leaf},    {"questions", Part::Questions}, {"requestId", Part::Leaf},
    {"request_id", Part::Leaf}, {"threadId", Part::Leaf},      {"thread_id", Part::Leaf},
};
constexpr Member kChange[] = {{"baseRevision", Part::Leaf},
                              {"conversationState", Part::State},
                              {"patches", Part::Patches},
                              {"revision", Part::Leaf},
                              {"type", Part::Leaf}};
constexpr Member kState[] = {{"id", Part::Leaf}, {"requests", Part::Entries}};
constexpr Member kPatch[] = {{"op", Part::Leaf}, {"path", Part::Path}, {"value", Part::PatchValue}};
constexpr Member kEntry[] = {
    {"completed", Part::Leaf}, {"id", Part::Leaf}, {"method", Part::Leaf}, {"params", Part::EntryParams}};
constexpr Member kEntryParams[] = {{"questions", Part::Questions}};
constexpr Member kQuestion[] = {
    {"allowMultiple", Part::Leaf}, {"allow_multiple", Part::Leaf}, {"header", Part::Leaf},
    {"id", Part::Leaf},            {"isOther", Part::Leaf},        {"isSecret", Part::Leaf},
    {"is_other", Part::Leaf},      {"multiSelect", Part::Leaf},    {"options", Part::Options},
    {"question", Part::Leaf},
};
constexpr Member kOption[] = {{"isOther", Part::Leaf}, {"is_other", Part::Leaf}, {"label", Part::Leaf}};

// The members read of an object at `part`; none where a list or a plain
// value is expected.
std::span<const Member> membersOf(Part part) {
  switch (part) {
    case Part::Envelope: return kEnvelope;
    case Part::Result: return kResult;
    case Part::Params: return kParams;
    case Part::Change: return kChange;
    case Part::State: return kState;
    case Part::Patch: return kPatch;
    case Part::PatchValue:
    case Part::Entry: return kEntry;
    case Part::EntryParams: return kEntryParams;
    case Part::Question: return kQuestion;
    case Part::Option: return kOption;
    default: return {};
  }
}

// What each element of a list at `part` is; none where the bridge reads no
// list. Every element of such a list is kept, so its length stays.
std::optional<Part> elementOf(Part part) {
  switch (part) {
    case Part::Patches: return Part::Patch;
    case Part::Path: return Part::Leaf;
    case Part::PatchValue:
    case Part::Entries: return Part::Entry;
    case Part::Questions: return Part::Question;
    case Part::Options: return Part::Option;
    default: return std::nullopt;
  }
}

std::optional<Part> memberOf(Part part, std::string_view key) {
  for (const auto& member : membersOf(part)) {
    if (member.key == key) return member.part;
  }
  return std::nullopt;
}

// A patch's "value" is read only when its "path" leads into the request
// list; a conversation's other changes (its items, often large) are not.
bool changesRequests(const json& patch) {
  const auto path = patch.find("path");
  if (path == patch.end() || !path->is_array()) return false;
  const auto& steps = path->get_ref<const json::array_t&>();
  return !steps.empty() && steps.front().is_string() && steps.front().get_ref<const std::string&>() == "requests";
}

// Reads a body through once and builds only what the tables keep; dropped
// values cost nothing beyond the parser's own buffers for the one being read.
class BodyReducer final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return keep([] { return json(nullptr); }); }
  bool boolean(bool value) override { return keep([value] { return json(value); }); }
  bool number_integer(number_integer_t value) override { return keep([value] { return json(value); }); }
  bool number_unsigned(number_unsigned_t value) override { return keep([value] { return json(value); }); }
  bool number_float(number_float_t value, const string_t&) override { return keep([value] { return json(value); }); }
  // Copied, not moved: the parser's buffer keeps the capacity of the
  // longest text read so far, and a short kept String would take it along.
  bool string(string_t& value) override {
    return keep([&value] { return json(value); }, value.size());
  }
  // JSON text holds no binary values.
  bool binary(binary_t&) override { return refuse(ErrorCode::Malformed); }
  bool start_object(std::size_t) override { return open(json::value_t::object); }
  bool start_array(std::size_t) override { return open(json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    if (skipping_ > 0) return true;
    const Level& object = open_.back();
    memberPart_ = memberOf(object.part, key);
    if (memberPart_ == Part::PatchValue && object.value->contains("path") && !changesRequests(*object.value)) {
      memberPart_.reset();
    }
    if (memberPart_) memberKey_ = key;
    return true;
  }
  // Only the position is kept: the parser's message quotes the text.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (!refusal_) refusal_ = ErrorCode::Malformed;
    bytesRead_ = position;
    return false;
  }

  CanonicalJsonError error() const {
    return CanonicalJsonError{refusal_.value_or(ErrorCode::Malformed), keptValues_, bytesRead_};
  }
  json take() { return std::move(body_); }

 private:
  struct Level {
    Part part;
    json* value;  // the container being built, inside body_
  };

  // The part of the value that comes now; none when it is dropped.
  std::optional<Part> nextPart() const {
    if (skipping_ > 0) return std::nullopt;
    if (open_.empty()) return Part::Envelope;
    const Level& parent = open_.back();
    return parent.value->is_array() ? elementOf(parent.part) : memberPart_;
  }

  // Builds the value that comes now with `make` when it is kept; `textBytes`
  // is its String's length. Null when the keeping bound is passed.
  template <typename Make>
  json* place(Make make, std::size_t textBytes) {
    json* parent = open_.empty() ? nullptr : open_.back().value;
    const bool isMember = parent && parent->is_object();
    kept_ += CanonicalJson::kTreeBytesPerValue + textBytes + (isMember ? memberKey_.size() : 0);
    ++keptValues_;
    if (kept_ > CodexDesktopIPCCodec::kMaxKeptTreeBytes) {
      refuse(ErrorCode::TooManyValues);
      return nullptr;
    }
    if (!parent) {
      body_ = make();
      return &body_;
    }
    if (isMember) {
      // A repeated key replaces the earlier member, as a whole parse does.
      json& member = (*parent)[memberKey_];
      member = make();
      return &member;
    }
    parent->push_back(make());
    return &parent->back();
  }

  template <typename Make>
  bool keep(Make make, std::size_t textBytes = 0) {
    if (!nextPart()) return true;
    if (open_.empty()) return refuse(ErrorCode::Malformed);  // the body is no object
    return place(make, textBytes) != nullptr;
  }

  bool open(json::value_t type) {
    if (++depth_ > CodexDesktopIPCCodec::kMaxNestingDepth) return refuse(ErrorCode::TooDeep);
    const auto part = nextPart();
    if (!part) {
      ++skipping_;
      return true;
    }
    if (open_.empty() && type != json::value_t::object) return refuse(ErrorCode::Malformed);
    json* container = place([type] { return json(type); }, 0);
    if (!container) return false;
    const bool read = type == json::value_t::object ? !membersOf(*part).empty() : elementOf(*part).has_value();
    if (read) {
      open_.push_back({*part, container});
    } else {
      ++skipping_;  // kept empty: its kind is all the bridge looks at
    }
    return true;
  }

  bool close() {
    --depth_;
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    const Level closed = open_.back();
    open_.pop_back();
    // A "value" read before its "path" goes once the path shows it unread.
    if (closed.part == Part::Patch && !changesRequests(*closed.value)) closed.value->erase("value");
    return true;
  }

  bool refuse(ErrorCode code) {
    refusal_ = code;
    return false;
  }

  json body_;
  std::vector<Level> open_;  // the kept containers now open, outermost first
  int skipping_ = 0;         // containers now open inside a dropped or emptied one
  int depth_ = 0;
  std::optional<Part> memberPart_;  // of the member whose key came last
  std::string memberKey_;
  std::uint64_t kept_ = 0;
  std::uint64_t keptValues_ = 0;
  std::size_t bytesRead_ = 0;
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
  BodyReducer reducer;
  const bool whole =
      json::sax_parse(body.begin(), body.end(), &reducer, json::input_format_t::json, /*strict=*/true);
  if (!whole) return Err(reducer.error());
  return reducer.take();
}

}  // namespace velmoran::desktop_bridge
