/*
 * Tests the projector that turns JSON stream messages into a per-conversation list of request
 * slots, and question requests into events and answers. Small builders make well-formed snapshot,
 * patch and question messages. Tables then spoil one part at a time and compare what comes back.
 * State passes in by hand: a snapshot is reduced with a null current projection, and its result is
 * the base that a later patch message is reduced against. A message can also be refused as not
 * meant for the stream (Ignored) or as needing a fresh snapshot (Resynchronize), and the tests
 * keep these two apart.
 */
#include "desktop_bridge/codex_desktop_ipc_projector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/agent_event_validator.h"
#include "platform/sha256.h"

namespace velmoran::desktop_bridge {
namespace {

using nlohmann::json;
using Kind = CodexDesktopIPCStreamReduction::Kind;

// The identifiers inside params read "ignored" so that a test would notice if the projector took
// them instead of the entry's own id and the stream's conversation. A null `questions` asks for
// the default question; an empty array is not null, so it stays empty.
json questionEntry(const std::string& id, bool completed = false, json questions = nullptr) {
  if (questions.is_null()) {
    // The question id is built from the request id, as "q_r1" for "r1", so a mix-up between slots
    // shows in a comparison. There is no header, so the projector has to supply one.
    questions = json::array({{{"id", "q_" + id}, {"question", "Which one?"}, {"options", {{{"label", "A"}}, {{"label", "B"}}}}}});
  }
  return {{"id", id},
          {"completed", completed},
          {"method", "item/tool/requestUserInput"},
          {"params", {{"conversationId", "ignored"}, {"requestId", "ignored"}, {"questions", questions}}}};
}

// The envelope around each change. The snapshot and patches builders leave `conversation` at its
// default, so their stream is "conv-1" whatever the change holds.
json streamMessage(json change, const std::string& conversation = "conv-1") {
  return {{"type", "broadcast"},
          {"method", "thread-stream-state-changed"},
          {"version", 11},
          {"sourceClientId", "desktop"},
          {"params", {{"conversationId", conversation}, {"change", std::move(change)}}}};
}

// `revision` and `requests` are raw JSON so that tests can pass a revision as text or a malformed
// list. `stateID` changes just the id inside the state, which must agree with the stream's
// conversation.
json snapshot(json revision, json requests, const std::string& stateID = "conv-1") {
  return streamMessage({{"type", "snapshot"},
                        {"revision", std::move(revision)},
                        {"conversationState", {{"id", stateID}, {"requests", std::move(requests)}}}});
}

// Both revisions are raw JSON, because they may arrive as a number or as decimal text.
json patches(json base, json revision, json list) {
  return streamMessage(
      {{"type", "patches"}, {"baseRevision", std::move(base)}, {"revision", std::move(revision)}, {"patches", std::move(list)}});
}

// Builds the starting state through the reducer itself, so the patch tests begin from a projection
// that a real snapshot yields. The check is an EXPECT because a fatal ASSERT cannot be used in a
// function that returns a value.
CodexDesktopIPCStreamProjection projectionOf(std::int64_t revision, const std::vector<std::string>& ids) {
  json requests = json::array();
  for (const auto& id : ids) requests.push_back(questionEntry(id));
  const auto reduced = CodexDesktopIPCProjector::reduceThreadStreamState(snapshot(revision, requests), nullptr);
  EXPECT_EQ(reduced.kind, Kind::Snapshot);
  return *reduced.projection;
}

// A slot without a request id shows as "-", so it still holds its position in the comparison.
std::vector<std::string> slotIDs(const CodexDesktopIPCStreamProjection& projection) {
  std::vector<std::string> ids;
  for (const auto& slot : projection.requestSlots) ids.push_back(slot.requestID.value_or("-"));
  return ids;
}

// Patches address slots by index, so a snapshot must keep one slot for each entry, even an entry
// that is completed, of another method or without questions. Dropping one would shift the later
// indices.
TEST(CodexDesktopIPCProjectorTest, ASnapshotGivesOneSlotPerEntryAndOpenQuestions) {
  const json requests = json::array({questionEntry("r1"), questionEntry("r2", /*completed=*/true),
                                     {{"id", "r3"}, {"method", "item/tool/requestApproval"}, {"params", json::object()}},
                                     questionEntry("r4", false, json::array()),  // no questions: not a question
                                     questionEntry("r5")});
  // The revision is the text "7" here and must come out as the number 7; the calls below pass it
  // as a number.
  const auto reduced = CodexDesktopIPCProjector::reduceThreadStreamState(snapshot("7", requests), nullptr);
  ASSERT_EQ(reduced.kind, Kind::Snapshot);
  EXPECT_EQ(reduced.conversationID, "conv-1");
  EXPECT_EQ(reduced.projection->revision, 7);
  EXPECT_EQ(slotIDs(*reduced.projection), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
  EXPECT_TRUE(reduced.projection->requestSlots[1].questionRequest) << "a completed slot keeps its question";
  EXPECT_FALSE(reduced.projection->requestSlots[3].questionRequest);

  // Of the five entries r2 is completed, r3 has another method and r4 has no questions, which
  // leaves r1 and r5 in list order.
  const auto open = CodexDesktopIPCProjector::questionRequests(snapshot(7, requests));
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].requestID, "r1");
  EXPECT_EQ(open[0].conversationID, "conv-1") << "the stream's conversation, not the entry's own";
  EXPECT_EQ(open[1].requestID, "r5");
  // The header "问题 1" is the fallback, numbered from one, for a question that sends none. The
  // three flags at the end are multiple choice, free text and secret.
  EXPECT_EQ(open[0].questions[0],
            (state::CodexDesktopQuestion{"q_r1", "问题 1", "Which one?", {"A", "B"}, false, false, false}));
  // The singular form gives the first open question request of the same message.
  EXPECT_EQ(CodexDesktopIPCProjector::questionRequest(snapshot(7, requests)), open[0]);
}

// Ignored is for a message that cannot be read as a change of a known conversation at a known
// revision. Resynchronize is for one that names both but whose content cannot be used, so that the
// caller can ask for a new snapshot.
TEST(CodexDesktopIPCProjectorTest, MessagesThatAreNotStreamChangesAreIgnoredOrResynchronized) {
  const json good = snapshot(3, json::array());
  // Each case changes a copy of the good message at one place, so the row's outcome comes from
  // that change alone.
  const auto with = [&](const json::json_pointer& at, json value) {
    json message = good;
    message[at] = std::move(value);
    return message;
  };
  // The helper above can only set a value, so a revision that is absent altogether needs its own
  // copy.
  json noRevision = good;
  noRevision["params"]["change"].erase("revision");
  // Revision text must be a whole number from 0 that fits a signed 64-bit integer: "+3" is read as
  // 3, while "3.0" and "-1" are refused, and 9223372036854775808 is one above the maximum.
  const struct {
    const char* name;
    json message;
    Kind want;
  } kCases[] = {
      {"good", good, Kind::Snapshot},
      {"a response", with("/type"_json_pointer, "response"), Kind::Ignored},
      {"another method", with("/method"_json_pointer, "thread-stream-following-changed"), Kind::Ignored},
      {"params not an object", with("/params"_json_pointer, json::array()), Kind::Ignored},
      {"no conversation", with("/params/conversationId"_json_pointer, 5), Kind::Ignored},
      {"conversation with a control character", with("/params/conversationId"_json_pointer, "c\u0007"), Kind::Ignored},
      {"threadId when conversationId is no String", with("/params/threadId"_json_pointer, "conv-1"), Kind::Snapshot},
      {"change type missing", with("/params/change/type"_json_pointer, nullptr), Kind::Ignored},
      {"revision with a decimal point", with("/params/change/revision"_json_pointer, "3.0"), Kind::Ignored},
      {"fractional revision", with("/params/change/revision"_json_pointer, 3.5), Kind::Ignored},
      {"negative revision", with("/params/change/revision"_json_pointer, -1), Kind::Ignored},
      {"negative revision text", with("/params/change/revision"_json_pointer, "-1"), Kind::Ignored},
      {"revision over 64 bits", with("/params/change/revision"_json_pointer, "9223372036854775808"), Kind::Ignored},
      {"revision text with a sign", with("/params/change/revision"_json_pointer, "+3"), Kind::Snapshot},
      {"missing revision", noRevision, Kind::Ignored},
      {"snapshot of another conversation", snapshot(3, json::array(), "conv-2"), Kind::Resynchronize},
      {"requests not all objects", snapshot(3, json::array({questionEntry("r1"), 5})), Kind::Resynchronize},
      {"unknown change type", with("/params/change/type"_json_pointer, "delta"), Kind::Resynchronize},
      {"patches without a projection", patches(3, 4, json::array()), Kind::Resynchronize},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto reduced = CodexDesktopIPCProjector::reduceThreadStreamState(c.message, nullptr);
    EXPECT_EQ(reduced.kind, c.want);
    // The conversation must be known for a resynchronization too. When the state inside names
    // "conv-2", the result still reports the stream's own "conv-1".
    if (c.want != Kind::Ignored) {
      EXPECT_EQ(reduced.conversationID, "conv-1");
    }
  }
}

// A patch list makes sense only against the list it was made from, so the base must equal the
// current revision and the new revision must be exactly one higher. From 4, the step 4 to 5
// applies; 4 to 6 and 3 to 4 do not.
TEST(CodexDesktopIPCProjectorTest, PatchesApplyOnlyOntoTheirBaseRevision) {
  const auto current = projectionOf(4, {"a", "b"});
  // Index 2 is the length of the current list, so this add appends.
  const json add = {{"op", "add"}, {"path", {"requests", 2}}, {"value", questionEntry("c")}};
  const struct {
    const char* name;
    json message;
    Kind want;
    std::vector<std::string> wantIDs;
  } kCases[] = {
      {"base 4 to 5", patches(4, 5, json::array({add})), Kind::Patches, {"a", "b", "c"}},
      {"base as text", patches("4", "5", json::array({add})), Kind::Patches, {"a", "b", "c"}},
      {"empty list", patches(4, 5, json::array()), Kind::Patches, {"a", "b"}},
      {"skipping a revision", patches(4, 6, json::array({add})), Kind::Resynchronize, {}},
      {"another base", patches(3, 4, json::array({add})), Kind::Resynchronize, {}},
      {"patches not objects", patches(4, 5, json::array({add, "x"})), Kind::Resynchronize, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto reduced = CodexDesktopIPCProjector::reduceThreadStreamState(c.message, &current);
    ASSERT_EQ(reduced.kind, c.want);
    if (c.want == Kind::Patches) {
      EXPECT_EQ(reduced.projection->revision, 5);
      EXPECT_EQ(slotIDs(*reduced.projection), c.wantIDs);
    }
  }
  // The base matches here, but the largest 64-bit revision has no successor. The reducer must ask
  // for a new snapshot and not accept a wrapped revision.
  const CodexDesktopIPCStreamProjection atMax{std::numeric_limits<std::int64_t>::max(), {}};
  EXPECT_EQ(CodexDesktopIPCProjector::reduceThreadStreamState(
                patches("9223372036854775807", 0, json::array()), &atMax)
                .kind,
            Kind::Resynchronize);
}

// With three slots, add takes indices 0 to 3, while remove and replace take 0 to 2. Anything else
// aimed at the request list calls for a new snapshot, since a guess would leave the slots out of
// step with the sender.
TEST(CodexDesktopIPCProjectorTest, EachPatchOperation) {
  const auto current = projectionOf(4, {"a", "b", "c"});
  // A null value leaves the key out altogether, which is how the "add without a value" row is
  // made.
  const auto patch = [](const char* op, json path, json value = nullptr) {
    json p = {{"op", op}, {"path", std::move(path)}};
    if (!value.is_null()) p["value"] = std::move(value);
    return p;
  };
  const json list = json::array({questionEntry("x"), questionEntry("y")});
  // An index may be text, as "1". Paths into other parts of the state are skipped, but a path that
  // goes deeper into a request is refused. In the "in order" row the first removal leaves b and c,
  // so index 2 is then the end and n is appended; against the original list it would have landed
  // before c.
  const struct {
    const char* name;
    std::vector<json> patches;
    std::vector<std::string> want;  // empty with resync
    bool resync = false;
  } kCases[] = {
      {"add in front", {patch("add", {"requests", 0}, questionEntry("n"))}, {"n", "a", "b", "c"}},
      {"add at the end", {patch("add", {"requests", 3}, questionEntry("n"))}, {"a", "b", "c", "n"}},
      {"add past the end", {patch("add", {"requests", 4}, questionEntry("n"))}, {}, true},
      {"add without a value", {patch("add", {"requests", 1})}, {}, true},
      {"remove", {patch("remove", {"requests", "1"})}, {"a", "c"}},
      {"remove at the length", {patch("remove", {"requests", 3})}, {}, true},
      {"replace", {patch("replace", {"requests", 2}, questionEntry("z"))}, {"a", "b", "z"}},
      {"replace with an array", {patch("replace", {"requests", 2}, list)}, {}, true},
      {"move is unknown", {patch("move", {"requests", 0})}, {}, true},
      {"negative index", {patch("remove", {"requests", -1})}, {}, true},
      {"index not an integer", {patch("remove", {"requests", "x"})}, {}, true},
      {"remove the list", {patch("remove", {"requests"})}, {"-"}, false},
      {"replace the list", {patch("replace", {"requests"}, list)}, {"x", "y"}},
      {"add the list", {patch("add", {"requests"}, list)}, {"x", "y"}},
      {"replace the list with objects", {patch("replace", {"requests"}, questionEntry("x"))}, {}, true},
      {"copy the list", {patch("copy", {"requests"}, list)}, {}, true},
      {"other part skipped", {patch("remove", {"messages", 0}), patch("remove", {"requests", 0})}, {"b", "c"}},
      {"empty path", {patch("remove", json::array())}, {}, true},
      {"path too long", {patch("replace", {"requests", 0, "params"}, questionEntry("z"))}, {}, true},
      {"no op", {json{{"path", {"requests", 0}}}}, {}, true},
      {"path not an array", {patch("remove", "requests/0")}, {}, true},
      {"in order", {patch("remove", {"requests", 0}), patch("add", {"requests", 2}, questionEntry("n"))}, {"b", "c", "n"}},
      {"a bad one after good ones", {patch("remove", {"requests", 0}), patch("remove", {"requests", 9})}, {}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One failing patch spoils the whole message: in the last row the first removal is valid, yet
    // no projection with that half-done change may come out.
    const auto reduced = CodexDesktopIPCProjector::reduceThreadStreamState(patches(4, 5, c.patches), &current);
    if (c.resync) {
      EXPECT_EQ(reduced.kind, Kind::Resynchronize);
      continue;
    }
    ASSERT_EQ(reduced.kind, Kind::Patches);
    const auto ids = slotIDs(*reduced.projection);
    // The "-" of the "remove the list" row stands for an expected empty list. Removing the list is
    // a valid change that leaves no slots, unlike the rows whose empty `want` goes with a
    // resynchronization.
    EXPECT_EQ(ids, c.want == std::vector<std::string>{"-"} ? std::vector<std::string>{} : c.want);
  }
  EXPECT_EQ(slotIDs(current), (std::vector<std::string>{"a", "b", "c"})) << "the current projection is not changed";
}

// Completion arrives as a replacement of the slot. The slot stays in the list and keeps its index,
// while its question is no longer counted as open.
TEST(CodexDesktopIPCProjectorTest, ACompletedSlotLeavesTheOpenQuestions) {
  const auto current = projectionOf(1, {"a", "b"});
  const json complete = {{"op", "replace"}, {"path", {"requests", 0}}, {"value", questionEntry("a", true)}};
  const auto reduced = CodexDesktopIPCProjector::reduceThreadStreamState(patches(1, 2, json::array({complete})), &current);
  ASSERT_EQ(reduced.kind, Kind::Patches);
  ASSERT_EQ(reduced.projection->questionRequests().size(), 1u);
  EXPECT_EQ(reduced.projection->questionRequests()[0].requestID, "b");
}

// A question request in either schema; `strict` is the stream's.
std::optional<state::CodexDesktopQuestionRequest> parse(const json& questions, bool strict) {
  // The stream keeps a slot even for an entry whose questions are refused, so index 0 exists and
  // the refusal shows as an empty questionRequest.
  if (strict) {
    const json requests = json::array({questionEntry("r1", false, questions)});
    const auto reduced = CodexDesktopIPCProjector::reduceThreadStreamState(snapshot(1, requests), nullptr);
    return reduced.projection->requestSlots.at(0).questionRequest;
  }
  // The event form carries the questions directly in params and names its identifiers thread_id
  // and call_id.
  return CodexDesktopIPCProjector::questionRequest({{"type", "broadcast"},
                                                    {"method", "codex/event/request_user_input"},
                                                    {"params", {{"thread_id", "conv-1"}, {"call_id", "r1"}, {"questions", questions}}}});
}

// Lays the given fields over a valid default question. A null removes the key, so a test can leave
// out options; for header the null itself is kept, because a null header is one of the inputs
// under test.
json question(json fields) {
  json q = {{"id", "q1"}, {"question", "Pick one"}, {"options", {"A", "B"}}};
  for (auto& [key, value] : fields.items()) {
    if (value.is_null() && key != "header") {
      q.erase(key);
    } else {
      q[key] = value;
    }
  }
  return q;
}

// The same questions go through both schemas, since each accepts things that the other refuses.
TEST(CodexDesktopIPCProjectorTest, QuestionRulesOfBothSchemas) {
  const json objectOptions = json::array({{{"label", "A"}}, {{"label", "B"}}});
  // Each copy gets its own id, q0, q1 and so on; otherwise the rule against repeated ids would
  // refuse the list before its length mattered.
  const auto many = [](std::size_t count, json item) {
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i) {
      item["id"] = "q" + std::to_string(i);
      list.push_back(item);
    }
    return list;
  };
  // The labels o0 to o24 differ, so a repeated label is not what gets the question refused.
  std::vector<json> twentyFive;
  for (int i = 0; i < 25; ++i) twentyFive.push_back("o" + std::to_string(i));
  // Plain string options pass in the event schema alone, and missing or empty options in the
  // stream schema alone. A row that keeps the default string options is therefore false for the
  // stream in any case: the 2000-byte row shows a length limit for events, not for the stream.
  // Labels are compared after trimming, so "A" and " A " count as the same.
  const struct {
    const char* name;
    json questions;
    bool wantEvent;
    bool wantStream;
  } kCases[] = {
      {"plain", json::array({question({{"options", objectOptions}})}), true, true},
      {"string options", json::array({question({})}), true, false},
      {"no options", json::array({question({{"options", nullptr}})}), false, true},
      {"options not an array", json::array({question({{"options", "A"}})}), false, false},
      {"empty options", json::array({question({{"options", json::array()}})}), false, true},
      {"25 options", json::array({question({{"options", twentyFive}})}), false, false},
      {"no questions", json::array(), false, false},
      {"four questions", many(4, question({{"options", objectOptions}})), true, false},
      {"five questions", many(5, question({{"options", objectOptions}})), false, false},
      {"a question that is not an object", json::array({question({}), "q2"}), false, false},
      {"same id twice", json::array({question({}), question({})}), false, false},
      {"same label twice", json::array({question({{"options", {"A", " A "}}})}), false, false},
      {"option without a label", json::array({question({{"options", {{{"isOther", true}}}}})}), false, false},
      {"question of 2000 bytes", json::array({question({{"question", std::string(2000, 'x')}})}), true, false},
      {"question of 2001 bytes", json::array({question({{"question", std::string(2001, 'x')}})}), false, false},
      {"blank question", json::array({question({{"question", " \n "}})}), false, false},
      {"id with a format character", json::array({question({{"id", "q\u200b1"}})}), false, false},
      {"label of 201 bytes", json::array({question({{"options", {std::string(201, 'l')}}})}), false, false},
      {"header a number", json::array({question({{"options", objectOptions}, {"header", 5}})}), true, false},
      {"header null", json::array({question({{"options", objectOptions}, {"header", nullptr}})}), true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.questions, false).has_value(), c.wantEvent) << "event schema";
    EXPECT_EQ(parse(c.questions, true).has_value(), c.wantStream) << "stream schema";
  }
}

// Checks what an accepted question becomes, above all how the two schemas differ in deriving the
// multiple choice and free text flags.
TEST(CodexDesktopIPCProjectorTest, QuestionFieldsOfBothSchemas) {
  const json other = {{"label", "Other"}, {"is_other", true}};
  // In the event schema an option marked as other allows free text, unless the question's own
  // isOther says false. In the stream schema the question's flag decides, or the lack of options,
  // since typing is then the one way to answer. "First" among the multiple choice flags means the
  // projector's lookup order: this JSON type sorts its keys, so allowMultiple comes before
  // multiSelect in the message, yet multiSelect wins.
  const struct {
    const char* name;
    json question;
    bool strict;
    state::CodexDesktopQuestion want;
  } kCases[] = {
      {"event: other from an option", question({{"header", "  Title  "}, {"options", {"A", other}}}), false,
       {"q1", "Title", "Pick one", {"A", "Other"}, false, true, false}},
      {"event: isOther false wins over an option", question({{"isOther", false}, {"options", {"A", other}}}), false,
       {"q1", "问题 1", "Pick one", {"A", "Other"}, false, false, false}},
      {"event: is_other", question({{"is_other", true}, {"allow_multiple", true}}), false,
       {"q1", "问题 1", "Pick one", {"A", "B"}, true, true, false}},
      {"event: first multiple flag wins", question({{"multiSelect", false}, {"allowMultiple", true}}), false,
       {"q1", "问题 1", "Pick one", {"A", "B"}, false, false, false}},
      {"event: secret", question({{"isSecret", true}, {"header", " \t "}}), false,
       {"q1", "问题 1", "Pick one", {"A", "B"}, false, false, true}},
      {"stream: never multiple", question({{"options", {{{"label", "A"}}}}, {"multiSelect", true}}), true,
       {"q1", "问题 1", "Pick one", {"A"}, false, false, false}},
      {"stream: other option alone does not allow text", question({{"options", {other}}}), true,
       {"q1", "问题 1", "Pick one", {"Other"}, false, false, false}},
      {"stream: isOther", question({{"options", {other}}, {"isOther", true}}), true,
       {"q1", "问题 1", "Pick one", {"Other"}, false, true, false}},
      {"stream: no options allow text", question({{"options", nullptr}}), true,
       {"q1", "问题 1", "Pick one", {}, false, true, false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(json::array({c.question}), c.strict);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->questions.at(0), c.want);
  }
}

TEST(CodexDesktopIPCProjectorTest, TheEventSchemaTakesTheFirstIdentifierKeyHoldingAString) {
  // Adds a valid question to each message, so the identifiers alone decide whether a request comes
  // out.
  const auto request = [](json params) {
    params["questions"] = json::array({question({})});
    return CodexDesktopIPCProjector::questionRequest(
        {{"type", "broadcast"}, {"method", "codex/event/request_user_input"}, {"params", params}});
  };
  // The number 7 and the null are passed over because they are not strings, and " t " is trimmed
  // to "t".
  const auto both = request({{"conversationId", 7}, {"threadId", " t "}, {"requestId", nullptr}, {"request_id", "r"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->conversationID, "t");
  EXPECT_EQ(both->requestID, "r");
  EXPECT_FALSE(request({{"conversationId", "\u0001"}, {"threadId", "t"}, {"requestId", "r"}}))
      << "an unsafe first String does not fall through to the next key";
  // A conversation without a request identifier gives no request, as an answer could not be
  // matched to it.
  EXPECT_FALSE(request({{"conversationId", "c"}}));
  EXPECT_FALSE(CodexDesktopIPCProjector::questionRequest({{"type", "request"}, {"params", json::object()}}));
}

// The event id is a hash of a fixed prefix, the conversation and the request, so seeing the same
// question again yields the same id.
TEST(CodexDesktopIPCProjectorTest, TheQuestionEventIsStableAndValid) {
  // The question list can stay empty: the payload carries just the request id and the kind of
  // interaction, none of the question's text.
  const state::CodexDesktopQuestionRequest request{"conv-1", "r1", {}};
  const auto event = CodexDesktopIPCProjector::normalizedEvent(request, Instant::fromMillis(1'740'816'930'250));
  EXPECT_EQ(event.eventID, Sha256::hex("codex-desktop-ipc|conv-1|r1"));
  EXPECT_EQ(event.provider, "codex");
  EXPECT_EQ(event.source, "codex_desktop_ipc");
  EXPECT_EQ(event.sessionID, "conv-1");
  EXPECT_EQ(event.type, ledger::AgentEventType::QuestionRequested);
  EXPECT_EQ(event.payload, (std::map<std::string, std::string>{{"request_id", "r1"}, {"interaction_kind", "question"}}));
  EXPECT_FALSE(event.turnID || event.parentSessionID || event.projectName || event.cwdDigest);
  EXPECT_TRUE(ledger::AgentEventValidator::validate(event).ok());
  // The time is 68.75 seconds later and must not enter the id.
  const auto later = CodexDesktopIPCProjector::normalizedEvent(request, Instant::fromMillis(1'740'816'999'000));
  EXPECT_EQ(later.eventID, event.eventID);
  EXPECT_NE(CodexDesktopIPCProjector::normalizedEvent({"conv-1", "r2", {}}, Instant()).eventID, event.eventID);
  // Identifiers are joined unescaped, as stored events already were.
  EXPECT_EQ(CodexDesktopIPCProjector::normalizedEvent({"a|b", "c", {}}, Instant()).eventID,
            CodexDesktopIPCProjector::normalizedEvent({"a", "b|c", {}}, Instant()).eventID);
}

// An answer set must name exactly the questions asked, and each answer must be an exact label or,
// where allowed, typed text.
TEST(CodexDesktopIPCProjectorTest, AnswersMustFitTheQuestions) {
  const state::CodexDesktopQuestion single{"q1", "H", "Pick", {"A", "B"}, false, false, false};
  const state::CodexDesktopQuestion multipleOrText{"q2", "H", "Pick", {"A", "B"}, true, true, false};
  const state::CodexDesktopQuestionRequest request{"conv-1", "r1", {single, multipleOrText}};
  // Typed text is limited to 8000 bytes, must be valid UTF-8 without control characters and may
  // not be blank. Its outer spaces are kept, so trimming serves the blank check and does not alter
  // the answer.
  const struct {
    const char* name;
    state::CodexDesktopAnswers answers;
    bool wantOK;
  } kCases[] = {
      {"options", {{"q1", {"A"}}, {"q2", {"B", "A"}}}, true},
      {"typed text kept as typed", {{"q1", {"B"}}, {"q2", {"  my own  "}}}, true},
      {"missing question", {{"q1", {"A"}}}, false},
      {"extra question", {{"q1", {"A"}}, {"q2", {"A"}}, {"q3", {"A"}}}, false},
      {"other identifier", {{"q1", {"A"}}, {"q3", {"A"}}}, false},
      {"two for single choice", {{"q1", {"A", "B"}}, {"q2", {"A"}}}, false},
      {"text without allowsOther", {{"q1", {"C"}}, {"q2", {"A"}}}, false},
      {"label differing in case", {{"q1", {"a"}}, {"q2", {"A"}}}, false},
      {"no answer", {{"q1", {}}, {"q2", {"A"}}}, false},
      {"blank text", {{"q1", {"A"}}, {"q2", {" \n"}}}, false},
      {"control character", {{"q1", {"A"}}, {"q2", {"line\nbreak"}}}, false},
      {"8000 bytes", {{"q1", {"A"}}, {"q2", {std::string(8000, 'x')}}}, true},
      {"8001 bytes", {{"q1", {"A"}}, {"q2", {std::string(8001, 'x')}}}, false},
      {"not UTF-8", {{"q1", {"A"}}, {"q2", {"\xff"}}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodexDesktopIPCProjector::response(request, c.answers).has_value(), c.wantOK);
  }
  // A multiple choice question may mix a label with typed text, and the order given is kept.
  EXPECT_EQ(*CodexDesktopIPCProjector::response(request, {{"q1", {"A"}}, {"q2", {"B", " x "}}}),
            json::parse(R"({"answers":{"q1":{"answers":["A"]},"q2":{"answers":["B"," x "]}}})"));

  // These answers would fit if the second question were not secret; one secret question is enough
  // to refuse the whole response.
  state::CodexDesktopQuestionRequest secret = request;
  secret.questions[1].isSecret = true;
  EXPECT_FALSE(CodexDesktopIPCProjector::response(secret, {{"q1", {"A"}}, {"q2", {"A"}}}));
  // Zero answers match zero questions in number, yet a request without questions has no response.
  EXPECT_FALSE(CodexDesktopIPCProjector::response({"conv-1", "r1", {}}, {}));
  // Two answers for two questions agree in number, but both questions are q1, so q9 answers
  // nothing. Comparing counts and looking up each question would miss this.
  const state::CodexDesktopQuestionRequest twice{"conv-1", "r1", {single, single}};
  EXPECT_FALSE(CodexDesktopIPCProjector::response(twice, {{"q1", {"A"}}, {"q9", {"A"}}}));
}

}  // namespace
}  // namespace velmoran::desktop_bridge
