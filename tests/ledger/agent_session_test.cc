/*
 * Covers what an AgentSession derives from its fields and how it travels through JSON. The tests
 * start from one fully populated session and change or clear single fields of it. The derived
 * values are the identity, the provider's display name and the hours without activity. The JSON
 * tests encode, decode and compare, then damage the encoded form to show which gaps are tolerated
 * and which make decoding return nothing.
 */
#include "ledger/agent_session.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmoran::ledger {
namespace {

const Instant kNow = Instant::fromMillis(1'740'816'930'250);

// Sets all the optionals, so that the JSON form has every key. isPinned differs from the other two
// flags, so mixing it up with either of them would show.
AgentSession fullSession() {
  AgentSession session;
  session.provider = "codex";
  session.sessionID = "abc";
  session.parentSessionID = "parent";
  session.projectName = "velmoran";
  session.agentType = "reviewer";
  session.title = "reviewer";
  session.state = AgentSessionState::WaitingApproval;
  session.modelName = "gpt-5";
  session.lastToolName = "Bash";
  session.errorCode = "provider_error";
  session.firstSeenAt = Instant::fromMillis(1'740'816'000'125);
  session.lastActivityAt = kNow;
  session.revision = 7;
  session.isHidden = true;
  session.isPinned = false;
  session.isIgnored = true;
  return session;
}

TEST(AgentSessionTest, IdentityAndEquality) {
  const AgentSession a = fullSession();
  AgentSession b = a;
  // A differing flag leaves id() alone but breaks equality: the id names the session, while
  // equality looks at its contents.
  b.isIgnored = !a.isIgnored;
  EXPECT_EQ(a.id(), "codex:abc");
  EXPECT_EQ(a.id(), b.id());
  EXPECT_NE(a, b);
  b.isIgnored = a.isIgnored;
  EXPECT_EQ(a, b);
}

TEST(AgentSessionTest, ProviderDisplayNames) {
  const std::pair<const char*, const char*> kCases[] = {
      {"codex", "Codex"},       {"workbuddy", "WorkBuddy"},
      {"antigravity", "Antigravity"}, {"deepseek", "DeepSeek Harness"},
      {"Codex", "Codex"},       {"DeepSeek", "DeepSeek"},
      {"", ""},
  };
  // The lookup is exact: "deepseek" becomes "DeepSeek Harness", while "DeepSeek" is not recognised
  // and comes back unchanged, as does the empty string.
  for (const auto& [provider, shown] : kCases) EXPECT_EQ(ProviderDisplayName::name(provider), shown) << provider;
  EXPECT_EQ(fullSession().providerDisplayName(), "Codex");
}

TEST(AgentSessionTest, StaleNoActivityHours) {
  struct Case {
    const char* name;
    std::optional<std::string> errorCode;
    std::int64_t lastActivityOffsetMillis;  // relative to now
    std::optional<std::int64_t> want;
  };
  // Hours are rounded down but never below 1. For 3 h 59 min, 14,340,000 ms is about 3.98 h and
  // gives 3; ten minutes would give 0 and is raised to 1, as is an instant in the future.
  const Case kCases[] = {
      {"ten minutes ago", "stale_no_activity", -600'000, 1},
      {"in the future", "stale_no_activity", 3'600'000, 1},
      {"3 h 59 min ago", "stale_no_activity", -(3 * 3'600'000 + 59 * 60'000), 3},
      {"exactly 4 h ago", "stale_no_activity", -4 * 3'600'000, 4},
      {"another code", "provider_error", -7'200'000, std::nullopt},
      {"no code", std::nullopt, -7'200'000, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AgentSession session = fullSession();
    session.errorCode = c.errorCode;
    session.lastActivityAt = Instant::fromMillis(kNow.millis + c.lastActivityOffsetMillis);
    // An empty optional compares unequal to the text, so the case without a code needs no branch.
    EXPECT_EQ(session.isStaleNoActivity(), c.errorCode == "stale_no_activity");
    EXPECT_EQ(session.staleNoActivityHours(kNow), c.want);
  }
  AgentSession ancient = fullSession();
  ancient.errorCode = "stale_no_activity";
  ancient.lastActivityAt = Instant::fromMillis(std::numeric_limits<std::int64_t>::min());
  // The widest possible gap: max minus min is 2^64 - 1 ms, too large for a signed 64-bit integer,
  // so a plain int64 subtraction would overflow. Divided by 3,600,000 and rounded down it gives
  // this number of hours.
  EXPECT_EQ(ancient.staleNoActivityHours(Instant::fromMillis(std::numeric_limits<std::int64_t>::max())),
            std::int64_t{5'124'095'576'030});
}

TEST(AgentSessionTest, JsonFormRoundTripsWithReferenceDateSeconds) {
  const AgentSession session = fullSession();
  const nlohmann::json json = session.toJson();
  EXPECT_EQ(json.at("state"), "waiting_approval");
  // Instants are written as seconds since 2001-01-01 UTC, not since 1970: 1,740,816,930.25 -
  // 978,307,200 = 762,509,730.25. Quarter seconds are exact in a double, so nothing is lost on the
  // way back.
  EXPECT_DOUBLE_EQ(json.at("lastActivityAt").get<double>(), 762'509'730.25);
  EXPECT_EQ(json.at("revision"), 7);
  EXPECT_EQ(json.size(), 16U);
  EXPECT_EQ(AgentSession::fromJson(json), session);
  // Text form too, as the snapshot file stores it.
  EXPECT_EQ(AgentSession::fromJson(nlohmann::json::parse(json.dump())), session);

  AgentSession bare = fullSession();
  bare.parentSessionID.reset();
  bare.projectName.reset();
  bare.agentType.reset();
  bare.modelName.reset();
  bare.lastToolName.reset();
  bare.errorCode.reset();
  const nlohmann::json bareJson = bare.toJson();
  // Sixteen keys less the six optionals cleared above.
  EXPECT_EQ(bareJson.size(), 10U);  // absent optionals are left out, never null
  EXPECT_FALSE(bareJson.contains("errorCode"));
  EXPECT_EQ(AgentSession::fromJson(bareJson), bare);
}

TEST(AgentSessionTest, JsonDecodeRules) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    bool decodes;
  };
  // Of the three flags, only isIgnored may be missing. Types are not converted: 1 is no flag and
  // 1.5 no revision. An optional of the wrong type fails the whole session instead of being
  // dropped.
  const Case kCases[] = {
      {"missing isIgnored reads false", [](nlohmann::json& j) { j.erase("isIgnored"); }, true},
      {"null optional is absent", [](nlohmann::json& j) { j["modelName"] = nullptr; }, true},
      {"missing isPinned", [](nlohmann::json& j) { j.erase("isPinned"); }, false},
      {"missing isHidden", [](nlohmann::json& j) { j.erase("isHidden"); }, false},
      {"missing title", [](nlohmann::json& j) { j.erase("title"); }, false},
      {"missing revision", [](nlohmann::json& j) { j.erase("revision"); }, false},
      {"unknown state", [](nlohmann::json& j) { j["state"] = "paused"; }, false},
      {"flag as number", [](nlohmann::json& j) { j["isHidden"] = 1; }, false},
      {"instant as text", [](nlohmann::json& j) { j["firstSeenAt"] = "2025-03-01T08:15:30Z"; }, false},
      {"instant out of range", [](nlohmann::json& j) { j["firstSeenAt"] = 1e300; }, false},
      {"revision fractional", [](nlohmann::json& j) { j["revision"] = 1.5; }, false},
      {"optional of wrong type", [](nlohmann::json& j) { j["agentType"] = 3; }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    nlohmann::json json = fullSession().toJson();
    c.change(json);
    const auto decoded = AgentSession::fromJson(json);
    EXPECT_EQ(decoded.has_value(), c.decodes);
  }
  nlohmann::json noIgnore = fullSession().toJson();
  noIgnore.erase("isIgnored");
  // The table shows only that such JSON decodes; this pins the value. fullSession sets the flag to
  // true, so false has to come from the decoder's default.
  EXPECT_FALSE(AgentSession::fromJson(noIgnore)->isIgnored);
  EXPECT_FALSE(AgentSession::fromJson(nlohmann::json::array()));
}

}  // namespace
}  // namespace velmoran::ledger
