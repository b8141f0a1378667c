// Connect and disconnect against the real dsh and pnpm: the profile's own
// files show the bridge and our bundle, dsh composes our patch with the
// hook configuration's path as written, and disconnect takes the bundle out.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/deepseek_dsh_peer.h"
#include "connectors/deepseek_hook_installer.h"
#include "connectors/deepseek_hook_service.h"
#include "platform/child_process.h"

namespace velmoran::connectors {
namespace {

using deepseek_dsh_peer::DshPeerTest;
using CarrierState = DeepSeekHookService::CarrierState;
using nlohmann::json;

class DeepSeekDshConnectTest : public DshPeerTest {
 protected:
  static json manifest() {
    return json::parse(read(DeepSeekHookService::profilePath() + "/package.json").value_or("null"), nullptr, false);
  }

  // The composed profile as dsh prints it, turned into JSON by the YAML
  // library dsh itself ships (its own tags read as text); null when either
  // fails.
  json composedProfile() const {
    const std::string modules = std::filesystem::path(VELMORAN_DSH).parent_path().parent_path().string();
    ChildProcess::Launch launch;
    launch.executable = "/bin/sh";
    launch.arguments = {"-c",
                        "\"$2/.bin/dsh\" --profile web --dump-config > \"$1/dump.yml\" 2> \"$1/dump.err\" && "
                        "node -e \"$3\" \"$2/yaml\" \"$1/dump.yml\" > \"$1/dump.json\" 2>> \"$1/dump.err\"",
                        "sh", home_.path(), modules,
                        "const text = require('fs').readFileSync(process.argv[2], 'utf8');"
                        "console.log(JSON.stringify(require(process.argv[1]).parse(text, {logLevel: 'error'})))"};
    launch.quiet = true;
    for (const char* name : {"HOME", "PATH", "DSH_HOME"}) {
      if (const char* value = std::getenv(name)) launch.environment.push_back(std::string(name) + "=" + value);
    }
    auto child = ChildProcess::start(launch);
    if (!child.ok()) return nullptr;
    const auto status = (*child)->monitor().waitSync(60);
    if (!status || *status != 0) return nullptr;
    return json::parse(read(path("dump.json")).value_or(""), nullptr, false);
  }

  // Connect, connect again, disconnect and connect again, each checked in
  // the profile that dsh and pnpm wrote.
  void connectDisconnectConnect() {
    const std::string bundle = DeepSeekHookService::bundlePath();
    const std::string add = "plugin --profile web add --ignore-scripts --registry=https://registry.npmjs.org/ ";
    auto connected = DeepSeekHookService::connect(executable_);
    ASSERT_TRUE(connected.ok()) << connected.error().description();
    EXPECT_TRUE(DeepSeekHookService::isConnected());
    EXPECT_EQ(dshRuns(), (std::vector<std::string>{add + "@deepseek-ai/dsh-hooks-codex@0.0.1-rc.1", add + "link:" + bundle}));
    const json added = manifest();
    EXPECT_EQ(added["dependencies"],
              json({{"@deepseek-ai/dsh-hooks-codex", "0.0.1-rc.1"}, {"velmoran-dsh-hooks", "link:" + bundle}}));
    EXPECT_EQ(added["dsh"]["profile"]["bundles"],
              json({"@deepseek-ai/dsh-base", "@deepseek-ai/dsh-web-app", "velmoran-dsh-hooks"}));
    EXPECT_EQ(std::filesystem::canonical(DeepSeekHookService::profilePath() + "/node_modules/velmoran-dsh-hooks"),
              std::filesystem::canonical(bundle));

    // dsh reads our patch back with the configuration's path unchanged.
    const json composed = composedProfile();
    ASSERT_TRUE(composed.is_array()) << read(path("dump.err")).value_or("");
    std::optional<json> ours;
    for (const auto& entry : composed) {
      if (entry.is_object() && entry.value("id", "") == "velmoran-codex-hooks") ours = entry;
    }
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ((*ours)["name"], "@deepseek-ai/dsh-hooks-codex");
    EXPECT_EQ((*ours)["config"]["configPath"], DeepSeekHookService::supportPath() + "/codex-hooks.json");

    ASSERT_TRUE(DeepSeekHookService::connect(executable_).ok());
    EXPECT_EQ(dshRuns().size(), 2u);

    auto disconnected = DeepSeekHookService::disconnect();
    ASSERT_TRUE(disconnected.ok()) << disconnected.error().description();
    EXPECT_EQ(dshRuns().back(), "plugin --profile web remove velmoran-dsh-hooks");
    EXPECT_EQ(DeepSeekHookService::carrierState(), CarrierState::Absent);
    const json removed = manifest();
    EXPECT_EQ(removed["dependencies"], json({{"@deepseek-ai/dsh-hooks-codex", "0.0.1-rc.1"}}));
    EXPECT_EQ(removed["dsh"]["profile"]["bundles"], json({"@deepseek-ai/dsh-base", "@deepseek-ai/dsh-web-app"}));
    EXPECT_FALSE(DeepSeekHookService::isConnected());
    EXPECT_FALSE(exists(bundle));

    // The bridge stays installed: only our bundle is added back.
    auto again = DeepSeekHookService::connect(executable_);
    ASSERT_TRUE(again.ok()) << again.error().description();
    EXPECT_TRUE(DeepSeekHookService::isConnected());
    EXPECT_EQ(dshRuns().size(), 4u);
    EXPECT_EQ(dshRuns().back(), add + "link:" + bundle);
  }
};

TEST_F(DeepSeekDshConnectTest, AHomeWithBlanksAQuoteAndAValidEscape) {
  const std::string home = path("the home/it's a%41b");
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  connectDisconnectConnect();
  EXPECT_TRUE(exists(home + "/.dsh/profiles/web/package.json"));
}

TEST_F(DeepSeekDshConnectTest, ADshHomeWithBlanksAndAQuote) {
  const std::string dshHome = path("dsh home/it's");
  ::setenv("DSH_HOME", dshHome.c_str(), 1);
  connectDisconnectConnect();
  EXPECT_TRUE(exists(dshHome + "/profiles/web/package.json"));
  EXPECT_FALSE(exists(path(".dsh")));
}

}  // namespace
}  // namespace velmoran::connectors
