/*
 * Checks how an event turns into one line of canonical JSON and back. Two builders supply an event
 * with only its required fields and one with every optional field set; tests encode them, compare
 * exact text, decode it and compare the result with the original. Payload digests are pinned to
 * fixed SHA-256 values and then shown to the validator after a trip through the wire text. The
 * remaining tests feed hand-made JSON to the decoder to pin its error codes, and give the encoder
 * text and times it has to refuse.
 */
#include "ledger/normalized_event.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ledger/agent_event_validator.h"
#include "platform/canonical_json.h"
#include "platform/iso8601.h"

namespace velmoran::ledger {
namespace {

// The digest is taken from the payload as it stands here, still empty. A test that changes the
// payload has to compute payloadDigest again if the two are to agree.
NormalizedEvent minimalEvent() {
  NormalizedEvent event;
  event.provider = "codex";
  event.source = "hook";
  event.eventID = "e1";
  event.sessionID = "s1";
  event.type = AgentEventType::ToolStarted;
  // The result is dereferenced unchecked, so this literal has to stay parseable. Its .250 fraction
  // lets the round-trip tests see that milliseconds survive.
  event.occurredAt = *Iso8601::parse("2025-03-01T08:15:30.250Z");
  event.payloadDigest = NormalizedEvent::digest(event.payload);
  return event;
}

// The slash, quotes, backslash and Chinese text are there to exercise JSON escaping. Replacing the
// payload makes the digest from minimalEvent stale, hence the second digest call.
NormalizedEvent fullEvent() {
  NormalizedEvent event = minimalEvent();
  event.turnID = "t1";
  event.parentSessionID = "p1";
  event.projectName = "项目/one";
  event.cwdDigest = "sha256:" + std::string(64, 'a');
  event.payload = {{"tool_name", "Bash"}, {"agent_type", "审查"}, {"result", "a/b \"q\" \\"}};
  event.payloadDigest = NormalizedEvent::digest(event.payload);
  return event;
}

TEST(AgentEventTypeTest, RawValuesRoundTripAndAreExact) {
  // Coverage follows the kAll arrays, so a new enumerator is tested here once it is listed there.
  for (const auto type : kAllAgentEventTypes) {
    EXPECT_EQ(fromRaw<AgentEventType>(rawValue(type)), type) << rawValue(type);
  }
  for (const auto state : kAllAgentSessionStates) {
    EXPECT_EQ(fromRaw<AgentSessionState>(rawValue(state)), state) << rawValue(state);
  }
  // The literal spellings matter because a round trip alone would still pass if both directions
  // changed together.
  EXPECT_EQ(rawValue(AgentEventType::InteractionCancelled), "interaction_cancelled");
  EXPECT_EQ(rawValue(AgentSessionState::WaitingApproval), "waiting_approval");
  EXPECT_EQ(fromRaw<AgentEventType>("tool_started"), AgentEventType::ToolStarted);
  // Matching is case-sensitive: one capital letter is enough to give no value instead of
  // ToolStarted.
  EXPECT_EQ(fromRaw<AgentEventType>("Tool_started"), std::nullopt);
  EXPECT_EQ(fromRaw<AgentSessionState>("session_paused"), std::nullopt);
  EXPECT_EQ(fromRaw<AgentSessionState>(""), std::nullopt);
}

TEST(NormalizedEventTest, EventWithoutOptionalsEncodesNineKeysAndDecodesBack) {
  const NormalizedEvent event = minimalEvent();
  const auto text = event.encoded();
  ASSERT_TRUE(text);
  // Keys come out in alphabetical order with no blanks between tokens. The four unset optionals
  // are left out rather than written as null, which leaves nine keys.
  EXPECT_EQ(*text,
            "{\"event_id\":\"e1\",\"event_type\":\"tool_started\",\"occurred_at\":\"2025-03-01T08:15:30.250Z\","
            "\"payload\":{},\"payload_digest\":\"sha256:"
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a\",\"protocol_version\":1,"
            "\"provider\":\"codex\",\"session_id\":\"s1\",\"source\":\"hook\"}");
  const auto decoded = NormalizedEvent::decode(*text);
  ASSERT_TRUE(decoded.ok()) << decoded.error().description();
  EXPECT_EQ(decoded.value(), event);
  EXPECT_FALSE(decoded->turnID || decoded->parentSessionID || decoded->projectName || decoded->cwdDigest);
}

TEST(NormalizedEventTest, FullEventRoundTripsWithSortedKeysAndEscapedSlash) {
  const NormalizedEvent event = fullEvent();
  const auto text = event.encoded();
  ASSERT_TRUE(text);
  // A slash is written as \/ while Chinese characters stay as raw UTF-8 bytes, so 项目/one appears
  // as 项目\/one.
  EXPECT_NE(text->find("\"project_name\":\"项目\\/one\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"payload\":{\"agent_type\":\"审查\",\"result\":\"a\\/b \\\"q\\\" \\\\\",\"tool_name\":\"Bash\"}"),
            std::string::npos)
      << *text;
  // Optional keys take their sorted place among the required ones instead of being added at the
  // end.
  EXPECT_LT(text->find("\"cwd_digest\""), text->find("\"event_id\""));
  EXPECT_LT(text->find("\"source\""), text->find("\"turn_id\""));
  EXPECT_EQ(CanonicalJson::write(*CanonicalJson::parse(*text)), text) << "the general writer gives the same bytes";
  const auto decoded = NormalizedEvent::decode(*text);
  ASSERT_TRUE(decoded.ok()) << decoded.error().description();
  EXPECT_EQ(decoded.value(), event);
  // Encoding the decoded event again has to give identical bytes, so repeated trips cannot drift.
  EXPECT_EQ(decoded->encoded(), text);
}

TEST(NormalizedEventTest, DigestHashesTheCanonicalPayloadText) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> payload;
    const char* wantHex;  // sha256sum of the canonical text, computed outside
  };
  const Case kCases[] = {
      {"empty payload is the two bytes {}", {}, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},
      // {"tool_name":"a\/b"}
      {"slash escaped", {{"tool_name", "a/b"}}, "50fac5082f8f3e8694e61c57c5831de51c739cc1451019ddaf311cc45886d710"},
      // {"agent_type":"审查"} with the UTF-8 bytes unescaped
      {"non-ASCII unescaped", {{"agent_type", "审查"}}, "050a3a6d7b6949e34023e1287a388b4d1e23853d00ceca4c37c2dc6e7258dd2c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The hash covers the escaped text, so a/b is hashed as a\/b. A producer that leaves the slash
    // bare gets another digest for the same payload.
    EXPECT_EQ(NormalizedEvent::digest(c.payload), std::string("sha256:") + c.wantHex);
  }
  // Text that cannot be serialised hashes as zero bytes rather than failing.
  EXPECT_EQ(NormalizedEvent::digest({{"model", "\xff"}}),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(NormalizedEventTest, ProducerDigestPassesTheValidatorAfterTheWire) {
  // Empty, slashed and non-ASCII payloads are the places where escaping or key order could change
  // the hashed bytes between producer and receiver.
  const std::map<std::string, std::string> kPayloads[] = {
      {},
      {{"tool_name", "/usr/bin/git"}, {"result", "completed"}},
      {{"agent_type", "代码审查 ✓"}, {"model", "gpt-5/codex"}, {"request_id", "r-1"}},
  };
  for (const auto& payload : kPayloads) {
    NormalizedEvent event = minimalEvent();
    event.payload = payload;
    event.payloadDigest = NormalizedEvent::digest(payload);
    const auto decoded = NormalizedEvent::decode(*event.encoded());
    ASSERT_TRUE(decoded.ok());
    // Decoding alone accepts a digest as odd as sha256:x, as the base line in DecodeRules shows,
    // so the validator has to be asked separately.
    EXPECT_TRUE(AgentEventValidator::validate(decoded.value()).ok()) << *event.encoded();
  }
}

TEST(NormalizedEventTest, DecodeRules) {
  using Code = EventDecodeError::Code;
  // A decodable event line with `changes` merged in and `drop` removed.
  const auto line = [](const nlohmann::json& changes, std::initializer_list<const char*> drop = {}) {
    // This base object decodes as it stands, so the outcome of a case follows from what it changes
    // or drops.
    nlohmann::json object = {
        {"protocol_version", 1}, {"provider", "codex"},  {"source", "hook"},
        {"event_id", "e1"},      {"session_id", "s1"},   {"payload_digest", "sha256:x"},
        {"payload", nlohmann::json::object()},           {"event_type", "tool_started"},
        {"occurred_at", "2025-03-01T08:15:30Z"},
    };
    // An empty {} argument arrives as a JSON null, and update throws for anything but an object,
    // so the check makes "no changes" a no-op. Update replaces whole top-level values, so a case
    // that gives a payload gives all of it.
    if (changes.is_object()) object.update(changes);
    for (const char* key : drop) object.erase(key);
    return object.dump();
  };
  struct Case {
    const char* name;
    std::string json;
    std::optional<Code> wantError;  // none: decodes
  };
  // A null counts as a missing key for a required field but as absent for an optional one.
  // 9999-12-31T23:30:00-01:00 is 00:30 UTC on 1 January 10000, which four year digits cannot hold,
  // so it is refused although its syntax is fine. The array is valid JSON yet reports NotJson,
  // because an event has to be an object.
  const Case kCases[] = {
      {"time without fraction", line({}), std::nullopt},
      {"time with millis", line({{"occurred_at", "2025-03-01T08:15:30.250Z"}}), std::nullopt},
      {"time with offset", line({{"occurred_at", "2025-03-01T16:15:30+08:00"}}), std::nullopt},
      {"blank and no zone", line({{"occurred_at", "2025-03-01 08:15:30"}}), Code::InvalidTime},
      {"no zone", line({{"occurred_at", "2025-03-01T08:15:30"}}), Code::InvalidTime},
      {"year beyond the wire form after the offset", line({{"occurred_at", "9999-12-31T23:30:00-01:00"}}),
       Code::InvalidTime},
      {"time not text", line({{"occurred_at", 1740816930}}), Code::WrongType},
      {"unknown event type", line({{"event_type", "session_paused"}}), Code::UnknownEventType},
      {"protocol 2 still decodes", line({{"protocol_version", 2}}), std::nullopt},
      {"protocol as text", line({{"protocol_version", "1"}}), Code::WrongType},
      {"protocol fractional", line({{"protocol_version", 1.5}}), Code::WrongType},
      {"missing event type", line({}, {"event_type"}), Code::MissingKey},
      {"missing payload", line({}, {"payload"}), Code::MissingKey},
      {"null required text", line({{"event_id", nullptr}}), Code::MissingKey},
      {"required text of wrong type", line({{"session_id", 5}}), Code::WrongType},
      {"payload value not text", line({{"payload", {{"model", 3}}}}), Code::WrongType},
      {"payload not an object", line({{"payload", "x"}}), Code::WrongType},
      {"null optionals and unknown keys", line({{"turn_id", nullptr}, {"cwd_digest", nullptr}, {"extra", {1, 2}}}),
       std::nullopt},
      {"optional of wrong type", line({{"turn_id", 7}}), Code::WrongType},
      {"not JSON", "{\"provider\":", Code::NotJson},
      {"array", "[1,2]", Code::NotJson},
      {"trailing text", line({}) + "x", Code::NotJson},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = NormalizedEvent::decode(c.json);
    if (!c.wantError) {
      EXPECT_TRUE(result.ok()) << c.json;
    } else {
      // ASSERT leaves the test on an unexpected success, since the next line reads an error that
      // would not be there.
      ASSERT_FALSE(result.ok()) << c.json;
      EXPECT_EQ(result.error().code, *c.wantError);
    }
  }
}

TEST(NormalizedEventTest, DecodeDetails) {
  const std::string text =
      "{\"protocol_version\":1,\"provider\":\"codex\",\"source\":\"hook\",\"event_id\":\"e1\",\"session_id\":\"s1\","
      "\"payload_digest\":\"sha256:x\",\"payload\":{},\"event_type\":\"user_prompt\","
      "\"occurred_at\":\"2025-03-01T08:15:30.250Z\",\"turn_id\":null,\"project_name\":\"p\"}";
  const auto event = NormalizedEvent::decode(text);
  ASSERT_TRUE(event.ok());
  // 1740816930 seconds is 08:15:30 UTC on 1 March 2025, and the last three digits are the .250
  // fraction.
  EXPECT_EQ(event->occurredAt, Instant::fromMillis(1'740'816'930'250));
  EXPECT_EQ(event->turnID, std::nullopt);
  EXPECT_EQ(event->projectName, "p");

  auto badTime = text;
  // Only the separator changes, giving 2025-03-01 08:15:30.250Z. The zone is still present, so the
  // blank alone causes the failure.
  badTime.replace(badTime.find("T08"), 1, " ");
  const auto failed = NormalizedEvent::decode(badTime);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().description(), "Invalid ISO8601 event time");
}

TEST(NormalizedEventTest, EncodeRefusesTextThatIsNotUtf8Anywhere) {
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte, so the string is invalid
  // UTF-8.
  const std::string bad = "\xC3\x28";
  for (const auto& spoil : std::vector<std::function<void(NormalizedEvent&)>>{
           [&](NormalizedEvent& e) { e.eventID = bad; },
           [&](NormalizedEvent& e) { e.payload["tool_name"] = bad; },
           [&](NormalizedEvent& e) { e.payload[bad] = "x"; },
           [&](NormalizedEvent& e) { e.turnID = bad; },
       }) {
    // Each pass starts from a fresh event, so the one spoiled field is the only reason for the
    // refusal.
    NormalizedEvent event = fullEvent();
    spoil(event);
    EXPECT_FALSE(event.encoded());
  }
}

TEST(NormalizedEventTest, EncodeRefusesInstantsTheWireCannotCarry) {
  NormalizedEvent event = minimalEvent();
  event.occurredAt = Instant::fromMillis(253'402'300'799'999);  // 9999-12-31T23:59:59.999Z
  ASSERT_TRUE(event.encoded());
  EXPECT_EQ(NormalizedEvent::decode(*event.encoded()).value(), event);
  // One millisecond more is 10000-01-01T00:00:00.000Z, which needs a fifth year digit.
  event.occurredAt = Instant::fromMillis(253'402'300'800'000);
  EXPECT_FALSE(event.encoded());
  event.occurredAt = Instant::fromMillis(-62'167'219'200'000);  // 0000-01-01T00:00:00.000Z
  ASSERT_TRUE(event.encoded());
  EXPECT_EQ(NormalizedEvent::decode(*event.encoded()).value(), event);
  // One millisecond before year 0 would need a negative year.
  event.occurredAt = Instant::fromMillis(-62'167'219'200'001);
  EXPECT_FALSE(event.encoded());
  // Starting again from a good time leaves the session id as the only cause. Its lone 0xC3 is a
  // sequence cut short, unlike the wrong second byte in the test above.
  event = minimalEvent();
  event.sessionID = "\xc3";  // not UTF-8
  EXPECT_FALSE(event.encoded());
}

}  // namespace
}  // namespace velmoran::ledger
