/*
 * Pins the rules that AgentEventValidator applies to an event and the error that a broken rule
 * yields. A table of cases starts from one valid event, changes a detail of it, recomputes the
 * payload digest where asked, and compares the outcome with the expected error or with acceptance.
 * Several cases sit on either side of a byte limit, so moving that limit by one shows up. The
 * order of the checks is covered too, since an event that is wrong in several ways must report one
 * particular error. A second test covers the provider list on its own.
 */
#include "ledger/agent_event_validator.h"

#include <cctype>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace velmoran::ledger {
namespace {

using Error = AgentEventValidationError;

// Passes validation as it stands, which the first case of the table confirms. Each call builds a
// new event, so a change made for one case cannot leak into the next. Fields not set here, such as
// protocolVersion and turnID, keep their defaults.
NormalizedEvent validEvent() {
  NormalizedEvent event;
  event.provider = "workbuddy";
  event.source = "workbuddy.acp";
  event.eventID = "evt-1";
  event.sessionID = "sess-1";
  event.type = AgentEventType::ToolStarted;
  event.occurredAt = Instant::fromMillis(1'740'816'930'250);
  event.payload = {{"tool_name", "Bash"}};
  // Must follow the payload assignment: the digest is taken from the entries as they are now, and
  // an entry added later leaves it stale.
  event.payloadDigest = NormalizedEvent::digest(event.payload);
  return event;
}

// Builds text from a multi-byte unit. The Chinese character used below takes three UTF-8 bytes: 40
// of them make 120 bytes and pass as a session id, while 54 make 162 bytes and fail, so the limit
// counts bytes and not characters.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(AgentEventValidatorTest, Rules) {
  // Each case changes a valid event; `redigest` recomputes the digest after
  // the change so that a payload rule is reached.
  struct Case {
    const char* name;
    std::function<void(NormalizedEvent&)> change;
    bool redigest;
    std::optional<Error> want;  // none: passes
  };
  // The parentheses matter: they give 64 copies of 'a', while braces would make a two-character
  // string. The cases that capture it by reference run inside this test, while it is still alive.
  const std::string kDigestHex(64, 'a');
  // Limits show as neighbouring cases: a source passes at 128 bytes and fails at 129, a payload
  // value passes at 256 and fails at 257. Among identifiers, a turn of 160 bytes passes and an
  // event id of 161 fails. Empty text is refused for an identifier but accepted for a payload
  // value and for the project name.
  const Case kCases[] = {
      {"valid", [](NormalizedEvent&) {}, false, std::nullopt},
      {"every provider of the list", [](NormalizedEvent& e) { e.provider = "deepseek"; }, false, std::nullopt},
      {"version 2, all else wrong too",
       [](NormalizedEvent& e) {
         // Breaks version, provider, digest and payload at once. Getting UnsupportedVersion back
         // proves that the version is checked ahead of the other three.
         e.protocolVersion = 2;
         e.provider = "other";
         e.payloadDigest = "x";
         e.payload["prompt"] = "hi";
       },
       false, Error::UnsupportedVersion},
      {"unknown provider", [](NormalizedEvent& e) { e.provider = "Codex"; }, false, Error::InvalidIdentity},
      {"source of 128 bytes", [](NormalizedEvent& e) { e.source = std::string(128, 's'); }, false, std::nullopt},
      {"source of 129 bytes", [](NormalizedEvent& e) { e.source = std::string(129, 's'); }, false,
       Error::InvalidIdentity},
      {"empty source", [](NormalizedEvent& e) { e.source.clear(); }, false, Error::InvalidIdentity},
      {"source with a tab", [](NormalizedEvent& e) { e.source = "ho\tok"; }, false, Error::InvalidIdentity},
      {"session of 40 Chinese characters (120 bytes)", [](NormalizedEvent& e) { e.sessionID = repeat("会", 40); },
       false, std::nullopt},
      {"session of 54 Chinese characters (162 bytes)", [](NormalizedEvent& e) { e.sessionID = repeat("会", 54); },
       false, Error::InvalidIdentity},
      {"empty event id", [](NormalizedEvent& e) { e.eventID.clear(); }, false, Error::InvalidIdentity},
      {"event id of 161 bytes", [](NormalizedEvent& e) { e.eventID = std::string(161, 'e'); }, false,
       Error::InvalidIdentity},
      {"event id with newline", [](NormalizedEvent& e) { e.eventID = "a\nb"; }, false, Error::InvalidIdentity},
      {"event id with zero-width joiner", [](NormalizedEvent& e) { e.eventID = "a\u200Db"; }, false,
       Error::InvalidIdentity},
      {"session id with soft hyphen", [](NormalizedEvent& e) { e.sessionID = "a\u00ADb"; }, false,
       Error::InvalidIdentity},
      {"session id with DEL", [](NormalizedEvent& e) { e.sessionID = "a\x7f"; }, false, Error::InvalidIdentity},
      {"session id not UTF-8", [](NormalizedEvent& e) { e.sessionID = "a\xc3("; }, false, Error::InvalidIdentity},
      {"present empty turn", [](NormalizedEvent& e) { e.turnID = ""; }, false, Error::InvalidIdentity},
      {"turn of 160 bytes", [](NormalizedEvent& e) { e.turnID = std::string(160, 't'); }, false, std::nullopt},
      {"parent with a byte-order mark", [](NormalizedEvent& e) { e.parentSessionID = "\uFEFFp"; }, false,
       Error::InvalidIdentity},
      {"entry added after the digest", [](NormalizedEvent& e) { e.payload["model"] = "m"; }, false,
       Error::InvalidDigest},
      {"upper-case digest",
       [](NormalizedEvent& e) {
         // The cast is needed because toupper is undefined for a negative char. Only letter case
         // changes, so a comparison that ignored case would let this digest through.
         for (auto& c : e.payloadDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       false, Error::InvalidDigest},
      {"eight allowed keys",
       [](NormalizedEvent& e) {
         // Replaces the whole payload, tool_name included, so that the count is exactly eight.
         e.payload = {{"tool_name", "a"}, {"tool_use_id", "b"}, {"agent_id", "c"},   {"agent_type", "d"},
                      {"model", "e"},     {"result", "f"},      {"error_code", "g"}, {"request_id", "h"}};
       },
       true, std::nullopt},
      {"nine entries",
       [](NormalizedEvent& e) {
         // The same eight entries plus one. Since the digest is recomputed, the refusal comes from
         // the payload rules and not from a stale digest.
         e.payload = {{"tool_name", "a"}, {"tool_use_id", "b"}, {"agent_id", "c"},   {"agent_type", "d"},
                      {"model", "e"},     {"result", "f"},      {"error_code", "g"}, {"request_id", "h"},
                      {"interaction_kind", "i"}};
       },
       true, Error::InvalidPayload},
      {"key off the allow-list", [](NormalizedEvent& e) { e.payload["prompt"] = "rm -rf"; }, true,
       Error::InvalidPayload},
      {"summary_hash allowed", [](NormalizedEvent& e) { e.payload["summary_hash"] = "x"; }, true, std::nullopt},
      {"value of 256 bytes", [](NormalizedEvent& e) { e.payload["model"] = std::string(256, 'm'); }, true,
       std::nullopt},
      {"value of 257 bytes", [](NormalizedEvent& e) { e.payload["model"] = std::string(257, 'm'); }, true,
       Error::InvalidPayload},
      {"empty value", [](NormalizedEvent& e) { e.payload["model"] = ""; }, true, std::nullopt},
      {"value with newline", [](NormalizedEvent& e) { e.payload["model"] = "a\nb"; }, true, Error::InvalidPayload},
      {"value not UTF-8", [](NormalizedEvent& e) { e.payload["model"] = "\xff"; }, true, Error::InvalidPayload},
      {"empty project name", [](NormalizedEvent& e) { e.projectName = ""; }, false, std::nullopt},
      {"project name of 129 bytes", [](NormalizedEvent& e) { e.projectName = std::string(129, 'p'); }, false,
       Error::InvalidPayload},
      {"project name with bidi mark", [](NormalizedEvent& e) { e.projectName = "p\u202E"; }, false,
       Error::InvalidPayload},
      {"cwd digest valid", [&](NormalizedEvent& e) { e.cwdDigest = "sha256:" + kDigestHex; }, false, std::nullopt},
      {"cwd digest upper-case hex", [](NormalizedEvent& e) { e.cwdDigest = "sha256:" + std::string(64, 'A'); },
       false, Error::InvalidPayload},
      {"cwd digest of 63 digits", [](NormalizedEvent& e) { e.cwdDigest = "sha256:" + std::string(63, 'a'); }, false,
       Error::InvalidPayload},
      {"cwd digest with capital prefix", [&](NormalizedEvent& e) { e.cwdDigest = "SHA256:" + kDigestHex; }, false,
       Error::InvalidPayload},
      {"far-future instant still storable",
       [](NormalizedEvent& e) { e.occurredAt = Instant::fromMillis(std::numeric_limits<std::int64_t>::max()); },
       false, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NormalizedEvent event = validEvent();
    c.change(event);
    // Cases on the project name or the cwd digest do without this step, since the digest covers
    // the payload alone.
    if (c.redigest) event.payloadDigest = NormalizedEvent::digest(event.payload);
    const auto result = AgentEventValidator::validate(event);
    if (!c.want) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that passed.
      EXPECT_TRUE(result.ok()) << caseName(result.error());
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error. A failure here ends the
      // whole test, and the later cases do not run.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(caseName(result.error()), caseName(*c.want));
    }
  }
}

TEST(AgentEventValidatorTest, SupportedProvidersAreExactlyTheFour) {
  for (const auto provider : {"codex", "workbuddy", "antigravity", "deepseek"}) {
    EXPECT_TRUE(AgentEventValidator::isSupportedProvider(provider)) << provider;
  }
  // Near misses: a capital letter, a trailing space and the empty string are refused, so the
  // lookup neither folds case nor trims.
  for (const auto provider : {"", "Codex", "other", "codex "}) {
    EXPECT_FALSE(AgentEventValidator::isSupportedProvider(provider)) << provider;
  }
}

}  // namespace
}  // namespace velmoran::ledger
