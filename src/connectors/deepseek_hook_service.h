#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/deepseek_hook_install_error.h"
#include "platform/result.h"

namespace velmoran::connectors {

// How long one dsh run may take before its process group is ended.
struct DeepSeekDshOptions {
  double dshTimeoutSeconds = 120;  // then SIGTERM, up to 1 s, SIGKILL
};

// Connects DeepSeek Harness: prepares our hook bundle (DeepSeekHookInstaller)
// and has `dsh` add the bridge package and our bundle to its web profile, or
// remove the bundle again. It never writes the profile itself; whether a
// step worked is read back from the profile's own files. Stateless;
// blocking (a dsh run may take two minutes): never on the GUI thread, one
// request at a time.
struct DeepSeekHookService {
  // Where our bundle stands in the profile's manifest (NotJson: a
  // manifest that does not parse).
  enum class CarrierState { Absent, Linked, Active, Foreign, NotJson };

  using Options = DeepSeekDshOptions;

  // The bridge package at the release this build was checked against.
  static constexpr std::string_view kBridgePackageVersion = "0.0.1-rc.1";
  // Packages come from here only, over HTTPS.
  static constexpr std::string_view kRegistry = "https://registry.npmjs.org/";

  // $DSH_HOME when set and not empty, else ~/.dsh.
  static std::string dshHome();
  static std::string profilePath();  // <dshHome>/profiles/web
  static std::string supportPath();  // ~/.local/share/Velmoran/deepseek
  static std::string bundlePath();   // <supportPath>/dsh-bundle

  // Our files prepared, our bundle active in the profile and the bridge
  // package installed. Reads files only; never fails.
  static bool isConnected();
  [[nodiscard]] static Result<void, DeepSeekHookInstallError> connect(const std::optional<std::string>& executablePath,
                                                                      const Options& options = {});
  [[nodiscard]] static Result<void, DeepSeekHookInstallError> disconnect(const Options& options = {});

  static CarrierState carrierState();
  // Where dsh and pnpm are looked for: the absolute entries of $PATH, then
  // the usual per-user and system folders; each once, in that order.
  static std::vector<std::string> executableSearchPaths();
  // The first regular file of that name we may execute on the search path.
  static std::optional<std::string> findExecutable(std::string_view name);
};

}  // namespace velmoran::connectors
