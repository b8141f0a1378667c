#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/connector_test_home.h"

// Fixtures of the DeepSeek Harness connector tests.
namespace velmoran::connectors::deepseek_dsh_peer {

// A temporary home whose test may change PATH and DSH_HOME (unset at the
// start) freely: both are put back afterwards.
class DshEnvironmentTest : public connector_test_home::ConnectorTestHome {
 protected:
  using ConnectorTestHome::ConnectorTestHome;

  void SetUp() override {
    ConnectorTestHome::SetUp();
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
    if (const char* dshHome = std::getenv("DSH_HOME")) savedDshHome_ = dshHome;
    ::unsetenv("DSH_HOME");
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    if (savedDshHome_) {
      ::setenv("DSH_HOME", savedDshHome_->c_str(), 1);
    } else {
      ::unsetenv("DSH_HOME");
    }
    ConnectorTestHome::TearDown();
  }

 private:
  std::string savedPath_;
  std::optional<std::string> savedDshHome_;
};

// The real DeepSeek Harness for a test: `dsh` and `pnpm` first on PATH in a
// temporary home, and after them the Node the build installed for the peers,
// so both run on it whatever `node` the machine has (dsh needs a newer one
// than Debian's). The dsh there is a wrapper that records each argument
// list and points pnpm at a private copy of the store filled with the hook
// bridge when the peers were installed; pnpm runs offline, behind a proxy
// that answers nothing, so no run needs the network.
class DshPeerTest : public DshEnvironmentTest {
 protected:
  using DshEnvironmentTest::DshEnvironmentTest;

  void SetUp() override {
    DshEnvironmentTest::SetUp();
    ASSERT_EQ(::access(VELMORAN_DSH, X_OK), 0) << "the dsh peer is installed by the deepseek_harness target";
    // A private copy: pnpm records each project that uses a store in it.
    std::filesystem::copy(VELMORAN_DSH_BRIDGE_STORE, path("bridge-store"),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    const std::string store = path("bridge-store");
    write("tools/dsh",
          "#!/bin/sh\n"
          "printf '%s\\n' \"$*\" >> '" + path("dsh-argv.log") + "'\n"
          "export npm_config_store_dir='" + store + "/store' npm_config_cache_dir='" + store + "/cache'\n"
          "export npm_config_offline=true npm_config_fetch_retries=0 npm_config_update_notifier=false\n"
          "export npm_config_proxy=http://127.0.0.1:9 npm_config_https_proxy=http://127.0.0.1:9\n"
          "export DSH_TELEMETRY_DISABLED=1\n"
          "exec '" VELMORAN_DSH "' \"$@\"\n",
          0755);
    ASSERT_EQ(::symlink(VELMORAN_PNPM, path("tools/pnpm").c_str()), 0);
    ::setenv("PATH", (path("tools") + ":" VELMORAN_NODE24_BIN ":/usr/bin:/bin").c_str(), 1);
  }

  // The argument lists dsh was run with, in order.
  std::vector<std::string> dshRuns() const {
    std::vector<std::string> runs;
    const std::string text = read(path("dsh-argv.log")).value_or("");
    for (std::size_t start = 0; start < text.size();) {
      const auto end = text.find('\n', start);
      runs.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return runs;
  }
};

}  // namespace velmoran::connectors::deepseek_dsh_peer
