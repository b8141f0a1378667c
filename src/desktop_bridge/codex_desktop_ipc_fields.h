#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace velmoran::desktop_bridge {

// Every member of a Codex desktop IPC frame body that the bridge reads, by
// where it sits. The frame reader keeps exactly these
// (CodexDesktopIPCCodec::parseBody) and the client and projector read
// through member(), whose key does not compile unless the table keeps it:
// the reads and the reader cannot disagree. Pure; any thread.
struct CodexDesktopIPCFields {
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

  static constexpr Member kEnvelope[] = {
      {"error", Part::Leaf},         {"handledByClientId", Part::Leaf}, {"method", Part::Leaf},
      {"params", Part::Params},      {"requestId", Part::Leaf},         {"result", Part::Result},
      {"resultType", Part::Leaf},    {"sourceClientId", Part::Leaf},    {"type", Part::Leaf},
      {"version", Part::Leaf},
  };
  static constexpr Member kResult[] = {
      {"clientId", Part::Leaf}, {"ok", Part::Leaf}, {"supportsUntrustedAppInput", Part::Leaf}};
  static constexpr Member kParams[] = {
      {"call_id", Part::Leaf},    {"change", Part::Change},       {"conversationId", Part::Leaf},
      {"hostId", Part::Leaf},     {"questions", Part::Questions}, {"requestId", Part::Leaf},
      {"request_id", Part::Leaf}, {"threadId", Part::Leaf},       {"thread_id", Part::Leaf},
  };
  static constexpr Member kChange[] = {{"baseRevision", Part::Leaf},
                                       {"conversationState", Part::State},
                                       {"patches", Part::Patches},
                                       {"revision", Part::Leaf},
                                       {"type", Part::Leaf}};
  static constexpr Member kState[] = {{"id", Part::Leaf}, {"requests", Part::Entries}};
  // A patch's "value" is kept only when its "path" leads into the request
  // list (see CodexDesktopIPCCodec::parseBody).
  static constexpr Member kPatch[] = {{"op", Part::Leaf}, {"path", Part::Path}, {"value", Part::PatchValue}};
  static constexpr Member kEntry[] = {
      {"completed", Part::Leaf}, {"id", Part::Leaf}, {"method", Part::Leaf}, {"params", Part::EntryParams}};
  static constexpr Member kEntryParams[] = {{"questions", Part::Questions}};
  static constexpr Member kQuestion[] = {
      {"allowMultiple", Part::Leaf}, {"allow_multiple", Part::Leaf}, {"header", Part::Leaf},
      {"id", Part::Leaf},            {"isOther", Part::Leaf},        {"isSecret", Part::Leaf},
      {"is_other", Part::Leaf},      {"multiSelect", Part::Leaf},    {"options", Part::Options},
      {"question", Part::Leaf},
  };
  static constexpr Member kOption[] = {{"isOther", Part::Leaf}, {"is_other", Part::Leaf}, {"label", Part::Leaf}};

  // The members read of an object at `part`; none where a list or a plain
  // value is expected.
  static constexpr std::span<const Member> membersOf(Part part) {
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
  static constexpr std::optional<Part> elementOf(Part part) {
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

  static constexpr std::optional<Part> memberOf(Part part, std::string_view key) {
    for (const auto& member : membersOf(part)) {
      if (member.key == key) return member.part;
    }
    return std::nullopt;
  }

  // A key read of an object that sits at any of `Parts`. Made from a literal
  // at compile time; a key the table drops at one of them does not compile.
  template <Part... Parts>
  class Key {
   public:
    // Implicit, so that a literal stands where a key is expected.
    consteval Key(const char* name) : name_(name) {
      if (!(memberOf(Parts, name_) && ...)) throw "the frame reader drops this member";
    }
    constexpr std::string_view name() const { return name_; }

   private:
    std::string_view name_;
  };

  // The member `key` of `object`; null when `object` is no object or lacks it.
  // Called as member<Part::Question>(question, "isSecret").
  template <Part... Parts>
  static const nlohmann::json* member(const nlohmann::json& object, std::type_identity_t<Key<Parts...>> key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key.name());
    return it == object.end() ? nullptr : &*it;
  }

  // The member `key` of `object` when it is a String; none otherwise.
  template <Part... Parts>
  static std::optional<std::string> stringMember(const nlohmann::json& object,
                                                 std::type_identity_t<Key<Parts...>> key) {
    const nlohmann::json* value = member<Parts...>(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  }
};

}  // namespace velmoran::desktop_bridge
