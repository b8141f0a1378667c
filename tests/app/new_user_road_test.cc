// The road a new user walks, on a private X display with openbox, a tray and
// the accessibility bus, with the real Codex CLI answered by a model on
// loopback: the first start shows the guide, its connect button writes the
// hooks, a Codex turn fires them and its card shows on the island, the held
// command is allowed by clicks on the card and runs, the work timeline
// shows the session, and quit from the tray ends the application and what
// it started.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include "app/settings_app_fixture.h"
#include "support/codex_app_server.h"
#include "support/loopback_http_server.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_process::waitUntil;
using namespace settings_app_fixture;
using nlohmann::json;

// The model behind Codex, speaking the Responses API as server-sent events:
// until a request carries the command's output, a call of `exec_command`
// that needs the user's approval; then a short message that ends the turn.
class ResponsesModel {
 public:
  explicit ResponsesModel(std::string command) : command_(std::move(command)) {}

  int port() const { return server_.port(); }

 private:
  std::string answer(const std::string& request) {
    if (!request.starts_with("POST")) return testing::LoopbackHttpServer::ok("application/json", R"({"data":[]})");
    const json body = json::parse(testing::LoopbackHttpServer::bodyOf(request), nullptr, false);
    const bool ran = body.is_object() && body.contains("input") && body["input"].is_array() &&
                     std::ranges::any_of(body["input"], [](const json& item) {
                       return item.is_object() && item.value("type", "") == "function_call_output";
                     });
    json item = {{"type", "message"},
                 {"role", "assistant"},
                 {"id", "msg_1"},
                 {"content", {{{"type", "output_text"}, {"text", "写好了"}}}}};
    if (!ran) {
      item = {{"type", "function_call"},
              {"name", "exec_command"},
              {"call_id", "call_1"},
              {"arguments", json{{"cmd", command_},
                                 {"sandbox_permissions", "require_escalated"},
                                 {"justification", "写入结果文件"}}
                                .dump()}};
    }
    std::string events;
    for (const json& event : {json{{"type", "response.created"}, {"response", {{"id", "resp_1"}}}},
                              json{{"type", "response.output_item.done"}, {"item", item}},
                              json{{"type", "response.completed"}, {"response", {{"id", "resp_1"}}}}}) {
      events += "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
    }
    return testing::LoopbackHttpServer::ok("text/event-stream", events);
  }

  const std::string command_;
  // Last: it answers on its own thread until it goes.
  testing::LoopbackHttpServer server_{[this](const std::string& request) { return answer(request); }};
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line.substr(0, 400) + "\n";
  return text;
}

// Every process below `pid`, from /proc.
std::set<pid_t> descendantsOf(pid_t pid) {
  std::set<pid_t> found;
  for (const pid_t child : childrenOf(pid)) {
    found.insert(child);
    found.merge(descendantsOf(child));
  }
  return found;
}

class NewUserRoadTest : public SettingsAppTest {
 protected:
  bool windowManager() const override { return true; }
  void SetUp() override {
    SettingsAppTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(startTray()) << "trayer never showed";
  }

  // Trusts our hooks in Codex, as the user does once in Codex itself.
  void trustOurHooks(const std::string& codex) {
    const auto listed = codex_app_server::listHooks(codex, home_.path());
    ASSERT_EQ(listed.error, "");
    ASSERT_FALSE(listed.ourHashes.empty());
    std::string config = child_process::readFile(home_.path() + "/.codex/config.toml");
    for (const auto& [key, hash] : listed.ourHashes) {
      config += "\n[hooks.state.\"" + key + "\"]\ntrusted_hash = \"" + hash + "\"\n";
    }
    home_.writeFile(".codex/config.toml", config);
  }
};

TEST_F(NewUserRoadTest, FromTheGuideThroughAnAllowedCodexCommandToTheTimelineAndQuit) {
  const std::string codex = VELMORAN_CODEX_CLI;
  if (::access(codex.c_str(), X_OK) != 0) GTEST_SKIP() << "no Codex CLI at " << codex;
  const std::string project = home_.path() + "/road";
  const std::string written = project + "/allowed.txt";
  ResponsesModel model("echo ran > allowed.txt");
  ASSERT_NE(model.port(), 0);
  home_.writeFile("road/README", "");
  home_.writeFile(".codex/config.toml",
                  "model = \"mock-model\"\nmodel_provider = \"mock\"\n[model_providers.mock]\nname = \"Mock\"\n"
                  "base_url = \"http://127.0.0.1:" +
                      std::to_string(model.port()) + "/v1\"\nwire_api = \"responses\"\nenv_key = \"MOCK_API_KEY\"\n");

  // The first start on a fresh home: the guide. Codex is on the user's PATH.
  const std::string codexFolder = codex.substr(0, codex.rfind('/'));
  app_ = startApplication({{"PATH", codexFolder + ":/usr/bin:/bin"}});
  ASSERT_TRUE(shows(kGuide, kLabel, QStringLiteral("尚未连接"))) << app_->log();

  // Connecting Codex writes the hooks; the guide says what is left to do.
  ASSERT_TRUE(click(kGuide, kButton, QStringLiteral("连接 Codex")));
  ASSERT_TRUE(shows(kGuide, kLabel, QStringLiteral("已配置，待信任/事件"))) << app_->log();
  EXPECT_NE(child_process::readFile(home_.path() + "/.codex/hooks.json").find("VELMORAN_HOOK_MARKER=velmoran "),
            std::string::npos);
  ASSERT_TRUE(click(kGuide, kButton, QStringLiteral("进入Velmoran")));
  ASSERT_TRUE(gone(kGuide, kButton, QStringLiteral("进入Velmoran"))) << app_->log();
  trustOurHooks(codex);
  if (HasFatalFailure()) return;

  // A turn in Codex: its hooks reach the application, and the session's
  // card shows on the island.
  codex_app_server::AppServer server(codex, home_.path(), {{"MOCK_API_KEY", "offline"}});
  ASSERT_TRUE(server.initialize());
  server.send({{"jsonrpc", "2.0"},
               {"id", 2},
               {"method", "thread/start"},
               {"params", {{"approvalPolicy", "on-request"}, {"sandbox", "workspace-write"}, {"cwd", project}}}});
  const auto thread = server.waitFor([](const json& message) { return message.value("id", 0) == 2; }, 60s);
  ASSERT_TRUE(thread && thread->contains("result")) << (thread ? thread->dump() : "no answer to thread/start");
  const std::string threadID = thread->at("result").at("thread").at("id");
  server.send({{"jsonrpc", "2.0"},
               {"id", 3},
               {"method", "turn/start"},
               {"params", {{"threadId", threadID}, {"input", {{{"type", "text"}, {"text", "写一个结果文件"}}}}}}});
  std::optional<std::string> title;
  ASSERT_TRUE(waitUntil([&] {
    return (title = app_process::queryLedger(
                paths_.ledgerPath(), "SELECT title FROM sessions WHERE provider_id = 'codex' AND id = '" + threadID + "'"))
        .has_value();
  })) << app_->log();
  EXPECT_NE(title->find("road"), std::string::npos) << *title;
  desktop_session::outputOf({"xdotool", "mousemove", "960", "18"}, environment_);
  ASSERT_TRUE(shows(kIsland, kLabel, QString::fromStdString(*title))) << app_->log();

  // The command waits for the user: allowed by clicks on the card.
  const QString submit = QStringLiteral("提交交互");
  const auto chosen = [&] { return accessibility_->enabled(kApplication, kIsland, kButton, submit) == true; };
  ASSERT_TRUE(click(kIsland, kButton, QStringLiteral("允许一次"))) << app_->log();
  ASSERT_TRUE(waitUntil(chosen)) << "the choice never took" << app_->log();
  EXPECT_NE(::access(written.c_str(), F_OK), 0) << "the command ran before it was allowed";
  ASSERT_TRUE(click(kIsland, kButton, submit)) << app_->log();
  ASSERT_TRUE(server.waitFor(
      [](const json& message) {
        return message.value("method", "") == "hook/completed" &&
               message["params"]["run"].value("eventName", "") == "permissionRequest";
      },
      60s))
      << "the permission was never answered" << app_->log();
  const auto completed =
      server.waitFor([](const json& message) { return message.value("method", "") == "turn/completed"; }, 60s);
  ASSERT_TRUE(completed) << app_->log() << "; Codex said:\n" << joined(server.lines());
  EXPECT_EQ(child_process::readFile(written), "ran\n");

  // The tray panel opens the work timeline, whose rows hold the session.
  ASSERT_TRUE(openPanel()) << app_->log();
  ASSERT_TRUE(clickRow(QStringLiteral("查看工作记录"))) << app_->log();
  const QString row = QString::fromStdString(*title) + QStringLiteral("，");
  std::vector<QString> rows;
  EXPECT_TRUE(waitUntil([&] {
    rows = accessibility_->names(kApplication, kTimeline, QStringLiteral("list item"));
    return std::ranges::any_of(rows, [&](const QString& name) { return name.startsWith(row); });
  })) << app_->log() << "; rows: " << QStringList(rows.begin(), rows.end()).join(u'|').toStdString();

  // Quit from the tray ends the application and everything it started: no
  // live process is left in its group or in a group its children made.
  ASSERT_TRUE(openPanel()) << app_->log();
  std::set<pid_t> groups{app_->pid()};
  for (const pid_t process : descendantsOf(app_->pid())) {
    if (const auto stat = statOf(process)) groups.insert(stat->group);
  }
  groups.erase(::getpgrp());
  ASSERT_TRUE(clickRow(QStringLiteral("退出Velmoran")));
  EXPECT_EQ(app_->waitExit(std::chrono::duration_cast<std::chrono::milliseconds>(app_process::kHangGuard)), 0)
      << app_->log();
  std::vector<pid_t> left;
  EXPECT_TRUE(waitUntil([&] {
    left.clear();
    for (const ProcessStat& process : processes()) {
      if (groups.contains(process.group) && process.state != 'Z') left.push_back(process.pid);
    }
    return left.empty();
  })) << left.size() << " processes outlived the application, the first " << left.front();
}

}  // namespace
}  // namespace velmoran
