/*
 * Reads broadcast messages as JSON, keeps one slot per entry of a conversation's request list, and
 * validates the questions found there. A snapshot rebuilds the slots from the whole list, while
 * patches edit a copy of the current slots, which is returned only if every patch applies.
 * Question event broadcasts go through the same question parser under looser rules. Nothing is
 * kept between calls: the caller passes the current projection in and has to pass the returned one
 * next time, because patches are accepted only on the revision they were made for. Validated
 * requests are also the input for the ledger event and the answers payload.
 */
#include "desktop_bridge/codex_desktop_ipc_projector.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "desktop_bridge/codex_desktop_ipc_fields.h"
#include "intake/hook_text.h"
#include "platform/sha256.h"
#include "platform/unicode_text.h"

namespace velmoran::desktop_bridge {

namespace {

using nlohmann::json;
using Fields = CodexDesktopIPCFields;
using Part = Fields::Part;
using Reduction = CodexDesktopIPCStreamReduction;
using Slots = std::vector<CodexDesktopIPCRequestSlot>;

// Input over one of these limits is refused, not cut: one option label of 201 bytes costs the
// whole question request.
constexpr std::size_t kMaxIdentifierBytes = 160;
constexpr std::size_t kMaxQuestionBytes = 2000;
constexpr std::size_t kMaxOptionLabelBytes = 200;
constexpr std::size_t kMaxAnswerBytes = 8000;
constexpr std::size_t kMaxOptions = 24;
constexpr std::size_t kMaxStreamQuestions = 3;
constexpr std::size_t kMaxEventQuestions = 4;
constexpr std::string_view kQuestionMethod = "item/tool/requestUserInput";
constexpr std::string_view kStreamMethod = "thread-stream-state-changed";
constexpr std::string_view kEventMethod = "codex/event/request_user_input";

// The member `key` of `object`, which sits at one of `Parts`; null when
// `object` is no object or lacks it. A key the frame reader drops does not
// compile.
template <Part... Parts>
const json* member(const json& object, std::type_identity_t<Fields::Key<Parts...>> key) {
  return Fields::member<Parts...>(object, key);
}

// Takes the result of member() directly: a null pointer or a value of another type compares as
// false.
bool isString(const json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Only the JSON boolean true counts; 1 and "true" do not.
bool isTrue(const json* value) { return value && value->is_boolean() && value->get<bool>(); }

// Null also when the member exists but is not an object, so callers need a single check.
template <Part P>
const json* objectMember(const json& object, Fields::Key<P> key) {
  const json* value = member<P>(object, key);
  return value && value->is_object() ? value : nullptr;
}

// An array whose elements are all objects; null otherwise.
const json* arrayOfObjects(const json* value) {
  // An empty array passes. It is a valid request list with nothing open, and parseQuestionRequest
  // checks for emptiness itself.
  if (!value || !value->is_array()) return nullptr;
  for (const auto& element : *value) {
    if (!element.is_object()) return nullptr;
  }
  return value;
}

// A String trimmed of white space and newlines at both ends, then 1 to
// maxBytes bytes with no control or format character.
std::optional<std::string> safeText(const json* value, std::size_t maxBytes) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = intake::HookText::trimmed(value->get_ref<const std::string&>());
  // The limit applies after trimming, so surrounding white space does not count towards it.
  if (!UnicodeText::isSafeLabel(trimmed, maxBytes)) return std::nullopt;
  return std::string(trimmed);
}

// The first of `keys` that holds a String decides, safe or not.
std::optional<std::string> firstSafeText(const json& params, std::initializer_list<Fields::Key<Part::Params>> keys) {
  for (const auto key : keys) {
    const json* value = member<Part::Params>(params, key);
    // A number or null under one key lets the next key be tried, but a String ends the search: an
    // empty conversationId beside a good threadId gives none.
    if (value && value->is_string()) return safeText(value, kMaxIdentifierBytes);
  }
  return std::nullopt;
}

std::optional<std::string> conversationID(const json& params) {
  return firstSafeText(params, {"conversationId", "threadId", "thread_id"});
}

// A JSON integer, or a String of decimal digits with an optional sign, that
// fits in 64 signed bits.
std::optional<std::int64_t> integer(const json* value) {
  if (!value) return std::nullopt;
  // The library's is_number_integer() is true for unsigned values too, so they are excluded here
  // and get the range check below.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto unsignedValue = value->get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(unsignedValue);
  }
  if (!value->is_string()) return std::nullopt;
  std::string_view text = value->get_ref<const std::string&>();
  // std::from_chars accepts a leading minus but no plus, so the plus is removed first: "+7" parses
  // as 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The digits were checked above, so what fails here is size: "9223372036854775808" is one past
  // the largest value and gives none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return parsed;
}

// Builds one question or nothing; a single bad option refuses all of it, and with it the request
// in parseQuestionRequest. The zero-based position serves only for the fallback header.
std::optional<state::CodexDesktopQuestion> parseQuestion(const json& item, std::size_t position, bool strict) {
  const json* options = member<Part::Question>(item, "options");
  // Options that are present must be an array in both schemas; only the strict one lets them be
  // absent.
  if (options ? !options->is_array() : !strict) return std::nullopt;
  state::CodexDesktopQuestion question;
  auto id = safeText(member<Part::Question>(item, "id"), kMaxIdentifierBytes);
  auto text = safeText(member<Part::Question>(item, "question"), kMaxQuestionBytes);
  if (!id || !text) return std::nullopt;
  const std::size_t optionCount = options ? options->size() : 0;
  // A strict question without options is kept and becomes a free-text question below.
  if (optionCount > kMaxOptions || (!strict && optionCount == 0)) return std::nullopt;
  const json* header = member<Part::Question>(item, "header");
  // Only a header of the wrong type is refused, and only when strict. A null, missing or unsafe
  // header falls back to a numbered one: position 0 gives "问题 1".
  if (strict && header && !header->is_string() && !header->is_null()) return std::nullopt;
  question.id = std::move(*id);
  question.question = std::move(*text);
  question.header = safeText(header, kMaxIdentifierBytes).value_or("问题 " + std::to_string(position + 1));

  bool anyOtherOption = false;
  std::set<std::string, std::less<>> labels;
  for (std::size_t i = 0; i < optionCount; ++i) {
    const json& option = (*options)[i];
    std::optional<std::string> label;
    if (option.is_object()) {
      label = safeText(member<Part::Option>(option, "label"), kMaxOptionLabelBytes);
      // Matters only in the non-strict branch below, when the question carries no boolean flag of
      // its own.
      anyOtherOption = anyOtherOption || isTrue(member<Part::Option>(option, "isOther")) ||
                       isTrue(member<Part::Option>(option, "is_other"));
    } else if (option.is_string() && !strict) {
      label = safeText(&option, kMaxOptionLabelBytes);
    }
    // Labels are compared after trimming, so "Yes" and " Yes " count as duplicates. They must
    // differ because an answer names its option by label alone.
    if (!label || !labels.insert(*label).second) return std::nullopt;
    question.options.push_back(std::move(*label));
  }

  if (strict) {
    question.allowsMultiple = false;
    // Without options, free text is the only way to answer, so it is allowed whatever the flag
    // says.
    question.allowsOther = isTrue(member<Part::Question>(item, "isOther")) || optionCount == 0;
  } else {
    constexpr Fields::Key<Part::Question> kMultipleKeys[] = {"multiSelect", "allowMultiple", "allow_multiple"};
    for (const auto key : kMultipleKeys) {
      // The first key holding a boolean decides, even when it is false: multiSelect false wins
      // over allowMultiple true. Values of other types are passed over.
      if (const json* flag = member<Part::Question>(item, key); flag && flag->is_boolean()) {
        question.allowsMultiple = flag->get<bool>();
        break;
      }
    }
    const json* isOther = member<Part::Question>(item, "isOther");
    const json* isOtherSnake = member<Part::Question>(item, "is_other");
    // The question's own flag outranks its options: isOther false forbids free text even if an
    // option is marked as other.
    if (isOther && isOther->is_boolean()) {
      question.allowsOther = isOther->get<bool>();
    } else if (isOtherSnake && isOtherSnake->is_boolean()) {
      question.allowsOther = isOtherSnake->get<bool>();
    } else {
      question.allowsOther = anyOtherOption;
    }
  }
  // The flag is carried along rather than refused here; response() gives nothing for a request
  // with a secret question.
  question.isSecret = isTrue(member<Part::Question>(item, "isSecret"));
  return question;
}

// Strict is the schema of stream request entries; otherwise that of the
// question broadcast, which allows a fourth question and plain-text options
// but requires options.
std::optional<state::CodexDesktopQuestionRequest> parseQuestionRequest(const json& params, bool strict,
                                                                std::optional<std::string> conversation,
                                                                std::optional<std::string> request) {
  // All or nothing: a request with one unusable question is dropped whole, since an answer has to
  // cover every question.
  if (!conversation || !request) return std::nullopt;
  const json* items = arrayOfObjects(member<Part::Params, Part::EntryParams>(params, "questions"));
  const std::size_t maxQuestions = strict ? kMaxStreamQuestions : kMaxEventQuestions;
  if (!items || items->empty() || items->size() > maxQuestions) return std::nullopt;
  state::CodexDesktopQuestionRequest parsed{std::move(*conversation), std::move(*request), {}};
  std::set<std::string, std::less<>> ids;
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto question = parseQuestion((*items)[i], i, strict);
    // Question identifiers must be unique because the answers are keyed by them.
    if (!question || !ids.insert(question->id).second) return std::nullopt;
    parsed.questions.push_back(std::move(*question));
  }
  return parsed;
}

// Takes both identifiers from the parameters themselves, whereas a stream entry gets its
// conversation from the enclosing message and its request identifier from its slot.
std::optional<state::CodexDesktopQuestionRequest> parseEventQuestionRequest(const json& params) {
  return parseQuestionRequest(params, /*strict=*/false, conversationID(params),
                              firstSafeText(params, {"requestId", "request_id", "call_id"}));
}

// Gives a slot for every entry, even one with no usable identifier or another method. Patches
// address entries by index, so leaving one out would shift all later ones.
CodexDesktopIPCRequestSlot requestSlot(const json& entry, const std::string& conversation) {
  CodexDesktopIPCRequestSlot slot;
  slot.requestID = safeText(member<Part::Entry, Part::PatchValue>(entry, "id"), kMaxIdentifierBytes);
  slot.isCompleted = isTrue(member<Part::Entry, Part::PatchValue>(entry, "completed"));
  // The entry's own conversation and request keys give way to the stream's.
  if (isString(member<Part::Entry, Part::PatchValue>(entry, "method"), kQuestionMethod) && slot.requestID) {
    if (const json* params = objectMember<Part::Entry>(entry, "params")) {
      slot.questionRequest = parseQuestionRequest(*params, /*strict=*/true, conversation, slot.requestID);
    }
  }
  return slot;
}

// Keeps the order of the entries: slot i stands for entry i, which applyPatch relies on.
Slots requestSlots(const json& entries, const std::string& conversation) {
  Slots slots;
  slots.reserve(entries.size());
  for (const auto& entry : entries) slots.push_back(requestSlot(entry, conversation));
  return slots;
}

// Applies one patch to `slots`; false when the patch cannot apply.
bool applyPatch(const json& patch, Slots& slots, const std::string& conversation) {
  const json* op = member<Part::Patch>(patch, "op");
  const json* path = member<Part::Patch>(patch, "path");
  // The empty path is refused here because the first element is read right after.
  if (!op || !op->is_string() || !path || !path->is_array() || path->empty()) return false;
  // Changes to other parts of the conversation do not concern the slots.
  if (!isString(&(*path)[0], "requests")) return true;
  const std::string& operation = op->get_ref<const std::string&>();
  const json* value = member<Part::Patch>(patch, "value");
  // A path of just "requests" concerns the whole list, so add and replace both rebuild every slot.
  if (path->size() == 1) {
    if (operation == "remove") {
      slots.clear();
      return true;
    }
    if (operation != "add" && operation != "replace") return false;
    const json* entries = arrayOfObjects(value);
    if (!entries) return false;
    slots = requestSlots(*entries, conversation);
    return true;
  }
  // A deeper path, such as one to a single field of an entry, cannot be applied: a slot holds only
  // what was derived from its entry, not the entry. The caller then asks for a resynchronization.
  if (path->size() != 2) return false;
  // The index may be a number or a String of digits; 2 and "2" name the same slot.
  const auto index = integer(&(*path)[1]);
  if (!index || *index < 0) return false;
  const auto at = static_cast<std::uint64_t>(*index);
  if (operation == "add") {
    // An index equal to the size appends: with 3 slots, 3 is accepted and 4 is refused.
    if (at > slots.size() || !value || !value->is_object()) return false;
    slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(at), requestSlot(*value, conversation));
    return true;
  }
  // Unlike add, the other operations need an existing slot, so here the index must be below the
  // size.
  if (at >= slots.size()) return false;
  if (operation == "remove") {
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }
  // The slot is derived afresh from the new entry; nothing of the old one is merged in.
  if (operation == "replace" && value && value->is_object()) {
    slots[static_cast<std::size_t>(at)] = requestSlot(*value, conversation);
    return true;
  }
  return false;
}

}  // namespace

Reduction CodexDesktopIPCProjector::reduceThreadStreamState(const json& message,
                                                            const CodexDesktopIPCStreamProjection* current) {
  if (!isString(member<Part::Envelope>(message, "type"), "broadcast") ||
      !isString(member<Part::Envelope>(message, "method"), kStreamMethod)) {
    return Reduction::ignored();
  }
  const json* params = objectMember<Part::Envelope>(message, "params");
  if (!params) return Reduction::ignored();
  auto conversation = conversationID(*params);
  const json* change = objectMember<Part::Params>(*params, "change");
  const json* changeType = change ? member<Part::Change>(*change, "type") : nullptr;
  const auto revision = change ? integer(member<Part::Change>(*change, "revision")) : std::nullopt;
  // Without a conversation there is nothing to resynchronize, and without a revision nothing to
  // order the change by, so both cases are ignored.
  if (!conversation || !changeType || !changeType->is_string() || !revision || *revision < 0) {
    return Reduction::ignored();
  }
  const std::string& type = changeType->get_ref<const std::string&>();

  // A snapshot does not look at the current projection, so it is accepted at any revision,
  // including a lower one. That is how a conversation recovers after a resynchronization.
  if (type == "snapshot") {
    const json* state = objectMember<Part::Change>(*change, "conversationState");
    const json* entries = state ? arrayOfObjects(member<Part::State>(*state, "requests")) : nullptr;
    // A state without a usable identifier yields an empty optional, which differs from the
    // conversation and so also leads to a resynchronization.
    if (!entries || safeText(member<Part::State>(*state, "id"), kMaxIdentifierBytes) != conversation) {
      return Reduction::resynchronize(std::move(*conversation));
    }
    // The slots are built before the conversation is moved from, since each question request takes
    // a copy of it.
    CodexDesktopIPCStreamProjection projection{*revision, requestSlots(*entries, *conversation)};
    return Reduction::snapshot(std::move(*conversation), std::move(projection));
  }
  // Patches need a projection to start from; a change type not known here is treated the same way.
  if (type != "patches" || !current) return Reduction::resynchronize(std::move(*conversation));

  const auto base = integer(member<Part::Change>(*change, "baseRevision"));
  const json* patches = arrayOfObjects(member<Part::Change>(*change, "patches"));
  // The test for the largest value must come before the addition, which would otherwise overflow.
  // With the projection at revision 7, only base 7 with revision 8 passes; revision 9 means a
  // resynchronization.
  if (!base || *base < 0 || *base == std::numeric_limits<std::int64_t>::max() || *base != current->revision ||
      *revision != *base + 1 || !patches) {
    return Reduction::resynchronize(std::move(*conversation));
  }
  // Works on a copy, so a patch that fails halfway leaves the caller's projection as it was.
  Slots slots = current->requestSlots;
  for (const auto& patch : *patches) {
    if (!applyPatch(patch, slots, *conversation)) return Reduction::resynchronize(std::move(*conversation));
  }
  CodexDesktopIPCStreamProjection projection{*revision, std::move(slots)};
  return Reduction::patches(std::move(*conversation), std::move(projection));
}

std::vector<state::CodexDesktopQuestionRequest> CodexDesktopIPCProjector::questionRequests(const json& message) {
  // With no current projection, a patches message can only give Resynchronize, so nothing but a
  // snapshot gets past the next check.
  const Reduction reduced = reduceThreadStreamState(message, nullptr);
  if (reduced.kind != Reduction::Kind::Snapshot) return {};
  return reduced.projection->questionRequests();
}

std::optional<state::CodexDesktopQuestionRequest> CodexDesktopIPCProjector::questionRequest(const json& message) {
  if (!isString(member<Part::Envelope>(message, "type"), "broadcast")) return std::nullopt;
  const json* params = objectMember<Part::Envelope>(message, "params");
  if (!params) return std::nullopt;
  // The event method decides for good: if its question does not parse, the result is none and the
  // stream path is not tried.
  if (isString(member<Part::Envelope>(message, "method"), kEventMethod)) return parseEventQuestionRequest(*params);
  auto open = questionRequests(message);
  if (open.empty()) return std::nullopt;
  return std::move(open.front());
}

ledger::NormalizedEvent CodexDesktopIPCProjector::normalizedEvent(const state::CodexDesktopQuestionRequest& request,
                                                                  Instant now) {
  ledger::NormalizedEvent event;
  event.protocolVersion = ledger::NormalizedEvent::kProtocolVersion;
  event.provider = "codex";
  event.source = std::string(kSource);
  // The time is left out of the hash, so the same request gets the same identifier whenever it is
  // reported.
  event.eventID = Sha256::hex("codex-desktop-ipc|" + request.conversationID + "|" + request.requestID);
  event.sessionID = request.conversationID;
  event.type = ledger::AgentEventType::QuestionRequested;
  event.occurredAt = now;
  // The payload names the request but carries none of the question text. It must be set before the
  // digest, which is computed from it.
  event.payload = {{"request_id", request.requestID}, {"interaction_kind", "question"}};
  event.payloadDigest = ledger::NormalizedEvent::digest(event.payload);
  return event;
}

std::optional<json> CodexDesktopIPCProjector::response(const state::CodexDesktopQuestionRequest& request,
                                                       const state::CodexDesktopAnswers& answers) {
  // Equal counts here, together with the lookup of each question below, rule out missing and
  // surplus answers.
  if (request.questions.empty() || answers.size() != request.questions.size()) return std::nullopt;
  json byQuestion = json::object();
  for (const auto& question : request.questions) {
    if (question.isSecret) return std::nullopt;
    const auto found = answers.find(question.id);
    if (found == answers.end()) return std::nullopt;
    const auto& given = found->second;
    // Every question needs at least one answer, and several only where it allows them.
    if (given.empty() || (given.size() > 1 && !question.allowsMultiple)) return std::nullopt;
    for (const auto& answer : given) {
      const bool isOption =
          std::find(question.options.begin(), question.options.end(), answer) != question.options.end();
      // Trimming only tests for blank text; the answer is sent on as given, white space included.
      const bool isText = question.allowsOther && !intake::HookText::trimmed(answer).empty();
      // The size limit and the control character check hold for chosen options as well as for free
      // text.
      if ((!isOption && !isText) || answer.size() > kMaxAnswerBytes || UnicodeText::containsControlCharacter(answer)) {
        return std::nullopt;
      }
    }
    // A repeated question identifier writes the same key again. Two questions both called "q1"
    // with answers for "q1" and "q2" pass the count check at the top but leave one entry here,
    // which the comparison below refuses.
    byQuestion[question.id] = json{{"answers", given}};
  }
  // Every question answered and nothing else (identifiers are unique in a
  // parsed request, but a request may be built by hand).
  if (byQuestion.size() != answers.size()) return std::nullopt;
  return json{{"answers", std::move(byQuestion)}};
}

}  // namespace velmoran::desktop_bridge
