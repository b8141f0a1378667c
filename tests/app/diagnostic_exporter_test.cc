/*
 * Checks the diagnostic report at two levels. The first tests pass inputs straight to
 * DiagnosticExporter::make and examine the JSON: which keys appear, how texts are filtered and
 * that private text stays out. The fixture tests run a whole export, in which the exporter gathers
 * data from a ledger and a failure summary, asks the chooser for a place and writes the file.
 * Those answers are posted to the scheduler, so runPending must follow exportDiagnostics, and the
 * outcome is read from the store's backend notice.
 */
#include "app/diagnostic_exporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app_test_support.h"
#include "platform/private_files.h"
#include "platform/save_location_chooser.h"
#include "support/temp_home.h"

namespace velmoran::app {
namespace {

using app_test_support::session;
using ledger::AgentSessionState;
using ledger::StoreError;

// A valid report without sessions, from which each test changes what it needs. The time is
// 08:15:30.250 UTC on 1 March 2025; the report prints whole seconds, so the 250 ms disappear.
DiagnosticReportInputs baseInputs() {
  DiagnosticReportInputs inputs;
  inputs.sqliteIntegrity = "ok";
  inputs.notificationStatus = "已授权";
  inputs.generatedAt = Instant::fromMillis(1'740'816'930'250);
  return inputs;
}

// Parsing throws on malformed output, so each test using this also checks that the report is valid
// JSON.
nlohmann::json report(const DiagnosticReportInputs& inputs) { return nlohmann::json::parse(DiagnosticExporter::make(inputs)); }

TEST(DiagnosticExporterTest, KeysInOrderAndNoPrivateText) {
  auto inputs = baseInputs();
  auto codex = session("codex", "z", AgentSessionState::Working);
  // These two texts are searched for in the raw bytes below, so a leak under any key would be
  // found.
  codex.projectName = "secret-project";
  codex.title = "把 API 密钥写进 .env";
  codex.modelName = "gpt-5";
  // Given out of order on purpose: the report must list codex a, codex z, then workbuddy b, sorted
  // by provider and then by session id. The cursor session is left out, which is why three of four
  // remain.
  inputs.sessions = {session("workbuddy", "b", AgentSessionState::Completed), codex,
                     session("codex", "a", AgentSessionState::WaitingApproval),
                     session("cursor", "x", AgentSessionState::Working)};
  inputs.hookInstalled["codex"] = true;
  // The cursor entry must be dropped here too, leaving the codex failure as the only one.
  inputs.helperFailureSummary.entries = {{"codex", "socket_unavailable:2", 3}, {"cursor", "x", 1}};
  const std::string bytes = DiagnosticExporter::make(inputs);
  EXPECT_EQ(bytes.find("secret-project"), std::string::npos);
  EXPECT_EQ(bytes.find("密钥"), std::string::npos);
  EXPECT_EQ(bytes.find("cursor"), std::string::npos);

  const auto json = nlohmann::json::parse(bytes);
  std::vector<std::string> keys;
  // nlohmann::json keeps object members sorted by key, so this loop shows which keys exist but not
  // how they were written; the positions in the raw bytes settle that.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"antigravityHookInstalled", "appVersion", "codexDesktopBridge", "codexHookInstalled",
                                            "deepSeekHookInstalled", "generatedAt", "helperFailureSummary",
                                            "macOSVersion", "notificationStatus", "providerHealth", "schemaVersion",
                                            "sessions", "sqliteIntegrity", "workBuddyHookInstalled"}));
  // Written in that order too, pretty-printed.
  EXPECT_LT(bytes.find("\"antigravityHookInstalled\""), bytes.find("\"appVersion\""));
  EXPECT_NE(bytes.find("\n  \"schemaVersion\": 1"), std::string::npos);
  EXPECT_EQ(json["generatedAt"], "2025-03-01T08:15:30Z");
  EXPECT_EQ(json["appVersion"], "0.1.0");
  EXPECT_EQ(json["codexHookInstalled"], true);
  EXPECT_EQ(json["helperFailureSummary"],
            nlohmann::json::parse(R"([{"code":"socket_unavailable:2","count":3,"provider":"codex"}])"));
  ASSERT_EQ(json["sessions"].size(), 3u);
  EXPECT_EQ(json["sessions"][0]["sessionID"], "a");
  EXPECT_EQ(json["sessions"][1]["sessionID"], "z");
  EXPECT_EQ(json["sessions"][2]["provider"], "workbuddy");
  EXPECT_EQ(json["sessions"][1]["modelName"], "gpt-5");
  EXPECT_EQ(json["sessions"][0]["state"], "waiting_approval");
  EXPECT_EQ(json["sessions"][0]["firstSeenAt"], "2025-03-01T03:33:20Z");
  // An absent model name leaves its key out altogether, and a title is not exported even when the
  // session has one.
  EXPECT_FALSE(json["sessions"][0].contains("modelName"));
  EXPECT_FALSE(json["sessions"][0].contains("title"));
}

TEST(DiagnosticExporterTest, TextChecks) {
  struct Case {
    const char* name;
    std::optional<std::string> model;
    bool kept;
  };
  // The limit counts bytes and includes 128. A text one byte longer is dropped whole, not
  // shortened, and an empty text or one with a line feed loses its key in the same way.
  const Case cases[] = {{"128 bytes", std::string(128, 'm'), true},
                        {"129 bytes", std::string(129, 'm'), false},
                        {"empty", std::string(), false},
                        {"line feed", std::string("gpt\n5"), false},
                        {"absent", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inputs = baseInputs();
    auto s = session("codex", "a", AgentSessionState::Working);
    s.modelName = c.model;
    // The same value goes into both fields, so one table shows that they follow the same rule.
    s.lastToolName = c.model;
    inputs.sessions = {s};
    const auto json = report(inputs);
    EXPECT_EQ(json["sessions"][0].contains("modelName"), c.kept);
    EXPECT_EQ(json["sessions"][0].contains("lastToolName"), c.kept);
  }

  auto inputs = baseInputs();
  // Health texts may have up to 256 bytes and, unlike model names, may be empty. The workbuddy
  // text is one byte too long, the deepseek text holds a control character, and cursor is left out
  // although its text is fine, so two entries remain.
  inputs.providerHealth = {{"codex", std::string(256, 'h')}, {"workbuddy", std::string(257, 'h')},
                           {"antigravity", ""}, {"cursor", "ok"}, {"deepseek", "bad\x01"}};
  // A failed integrity check is reported just as error, so the database's own message does not
  // reach the file.
  inputs.sqliteIntegrity = "*** in database main ***\nPage 3 is never used";
  // The control character inside makes the whole status come out as unknown instead of being cut
  // out of the text.
  inputs.notificationStatus = "已\x07授权";
  const auto json = report(inputs);
  EXPECT_EQ(json["providerHealth"],
            (nlohmann::json{{"antigravity", ""}, {"codex", std::string(256, 'h')}}));
  EXPECT_EQ(json["sqliteIntegrity"], "error");
  EXPECT_EQ(json["notificationStatus"], "unknown");
}

TEST(DiagnosticExporterTest, TheDesktopBridgesStatusAndRefusedFrames) {
  struct Case {
    const char* name;
    std::string status;
    state::CodexDesktopRefusedFrames refused;
    nlohmann::json want;
  };
  // With no refused frame only the count of 0 is written; the last frame's size, code and time
  // appear once there is one. In the third case the status has a line feed and loses its key,
  // while the refused frames are still reported.
  const Case kCases[] = {
      {"none refused", "已连接 Codex Desktop IPC", {},
       {{"status", "已连接 Codex Desktop IPC"}, {"refusedFrames", {{"count", 0}}}}},
      {"two refused",
       "Codex Desktop IPC 丢弃超限帧（67108864 字节，其中的请求列表超过 16 MiB 上限）",
       {2, 67'108'864, "frame_over_keep_bound", Instant::fromMillis(1'740'816'930'250)},
       {{"status", "Codex Desktop IPC 丢弃超限帧（67108864 字节，其中的请求列表超过 16 MiB 上限）"},
        {"refusedFrames",
         {{"count", 2},
          {"lastBodyBytes", 67'108'864},
          {"lastCode", "frame_over_keep_bound"},
          {"lastAt", "2025-03-01T08:15:30Z"}}}}},
      {"a status that fails the health check", "坏\n了", {}, {{"refusedFrames", {{"count", 0}}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto inputs = baseInputs();
    inputs.codexDesktopBridgeStatus = c.status;
    inputs.codexDesktopRefusedFrames = c.refused;
    EXPECT_EQ(report(inputs)["codexDesktopBridge"], c.want);
  }
}

// Answers at once with the location set by the test, where no location means the user cancelled.
// It keeps the proposed name and type, so an empty proposed also shows that the chooser was not
// asked.
class ChosenLocation final : public SaveLocationChooser {
 public:
  std::optional<std::string> chooseSaveLocation(const std::string& proposedName, const std::string& mimeType) override {
    proposed = proposedName;
    type = mimeType;
    return location;
  }
  std::optional<std::string> location;
  std::string proposed;
  std::string type;
};

class DiagnosticExportTest : public ::testing::Test {
 protected:
  // Builds a ledger whose answers arrive through the scheduler: one working session, or the given
  // error in its place, and an integrity check that says ok. The callbacks use the fixture's
  // scheduler, so the ledger must not outlive the fixture.
  DiagnosticLedger ledger(std::optional<StoreError> sessionsError = std::nullopt) {
    DiagnosticLedger l;
    l.sessions = [this, sessionsError](auto done) {
      fx.scheduler.post([this, sessionsError, done = std::move(done)] {
        if (sessionsError) return done(Err(*sessionsError));
        done(std::vector<ledger::AgentSession>{session("codex", "a", AgentSessionState::Working)});
      });
    };
    l.integrityCheck = [this](auto done) { fx.scheduler.post([done = std::move(done)] { done(std::string("ok")); }); };
    return l;
  }

  app_test_support::StoreFixture fx;
  ChosenLocation chooser;
  testing::TempHome home;
  // Hands back an empty failure summary, also by way of the scheduler, so these tests depend on
  // the ledger and the chooser alone.
  DiagnosticExporter exporter{fx.store, chooser, fx.scheduler.clock(), [this](auto done) {
                                fx.scheduler.post([done = std::move(done)] { done(intake::HelperFailureSummary{}); });
                              }};
};

TEST_F(DiagnosticExportTest, WritesAPrivateFileWhereTheUserChose) {
  // No ledger has been set yet, so the export ends with a notice inside the call and needs no
  // runPending.
  exporter.exportDiagnostics();
  EXPECT_EQ(fx.store.backendNotice().get(), "本地状态服务尚未就绪，暂时无法导出诊断");

  exporter.setLedger(ledger());
  chooser.location = home.path() + "/out.json";
  exporter.exportDiagnostics();
  fx.scheduler.runPending();
  EXPECT_EQ(chooser.proposed, "Velmoran-Diagnostics.json");
  EXPECT_EQ(chooser.type, "application/json");
  EXPECT_EQ(fx.store.backendNotice().get(), "诊断文件已导出；不含项目名称、提示词、命令或工具输出");
  mode_t mode = 0;
  auto bytes = PrivateFiles::read(*chooser.location, 1 << 20, &mode);
  ASSERT_TRUE(bytes.ok());
  // The mask keeps just the permission bits; 0600 lets the owner read and write and gives nobody
  // else access.
  EXPECT_EQ(mode & 0777, 0600u);
  EXPECT_EQ(nlohmann::json::parse(*bytes)["sessions"][0]["sessionID"], "a");
}

TEST_F(DiagnosticExportTest, AFrameTheDesktopBridgeRefusedIsExportedWithItsSize) {
  fx.store.interactions().setCodexDesktopIPCStatus("Codex Desktop IPC 丢弃超限帧（900123 字节，其中的请求列表超过 16 MiB 上限）");
  // One recorded frame must give a count of 1, and its size, code and time must pass through the
  // store into the written file.
  fx.store.interactions().recordCodexDesktopIPCRefusedFrame(900'123, "frame_over_keep_bound",
                                                            Instant::fromMillis(1'740'816'930'250));
  exporter.setLedger(ledger());
  chooser.location = home.path() + "/out.json";
  exporter.exportDiagnostics();
  fx.scheduler.runPending();
  auto bytes = PrivateFiles::read(*chooser.location, 1 << 20, nullptr);
  ASSERT_TRUE(bytes.ok());
  const auto bridge = nlohmann::json::parse(*bytes)["codexDesktopBridge"];
  EXPECT_EQ(bridge["status"], "Codex Desktop IPC 丢弃超限帧（900123 字节，其中的请求列表超过 16 MiB 上限）");
  EXPECT_EQ(bridge["refusedFrames"], (nlohmann::json{{"count", 1},
                                                     {"lastBodyBytes", 900'123},
                                                     {"lastCode", "frame_over_keep_bound"},
                                                     {"lastAt", "2025-03-01T08:15:30Z"}}));
}

TEST_F(DiagnosticExportTest, CancelIsSilentAndErrorsWriteNothing) {
  // The earlier notice is the marker: the chooser has no location, so the export counts as
  // cancelled and must leave this text in place.
  fx.store.setBackendNotice(std::string("之前"));
  exporter.setLedger(ledger());
  exporter.exportDiagnostics();
  fx.scheduler.runPending();
  EXPECT_EQ(fx.store.backendNotice().get(), "之前");

  exporter.setLedger(ledger(StoreError::query("坏了")));
  // The cancelled export above already filled in the proposed name. Clearing it lets the check
  // below show that a ledger error ends the export before the user is asked for a place.
  chooser.proposed.clear();
  chooser.location = home.path() + "/never.json";
  exporter.exportDiagnostics();
  fx.scheduler.runPending();
  EXPECT_EQ(fx.store.backendNotice().get(), "导出诊断失败：" + StoreError::query("坏了").description());
  EXPECT_TRUE(chooser.proposed.empty());

  exporter.setLedger(ledger());
  // The folder does not exist, so this time the ledger answers and a place is chosen, but the
  // writing fails.
  chooser.location = home.path() + "/missing-folder/out.json";
  exporter.exportDiagnostics();
  fx.scheduler.runPending();
  // Only the start of the notice is compared, since rfind with position 0 matches nowhere but at
  // the beginning; the reason that follows is left open.
  EXPECT_EQ(fx.store.backendNotice().get()->rfind("导出诊断失败：", 0), 0u);
}

}  // namespace
}  // namespace velmoran::app
