/*
 * Links our hook bundle into the dsh web profile and takes it out again, by running the dsh
 * command and then rereading the profile's package.json to learn what really happened. readCarrier
 * turns that manifest into one carrier state, and connect, disconnect and isConnected decide by
 * it. connect goes from prerequisite checks to writing the bundle, then has dsh add the bridge
 * package and after it the bundle; disconnect has dsh drop the bundle before its files are
 * deleted. No result is kept between calls, so each request judges the environment and the disk
 * afresh.
 */
#include "connectors/deepseek_hook_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

// GCC's null-dereference analysis misfires inside nlohmann's iterators
// once they are inlined into the manifest walk below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <nlohmann/json.hpp>
#pragma GCC diagnostic pop

#include "connectors/connector_files.h"
#include "connectors/deepseek_hook_installer.h"
#include "platform/account_lookup.h"
#include "platform/app_paths.h"
#include "platform/child_process.h"
#include "platform/percent_encoding.h"

namespace velmoran::connectors {

namespace {

using Code = DeepSeekHookInstallError::Code;
using Error = DeepSeekHookInstallError;
using CarrierState = DeepSeekHookService::CarrierState;

// Unset and set-but-empty both come back as "", so callers treat them alike. The value is copied
// because a later change to the environment may invalidate the pointer getenv returned.
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string manifestPath() { return DeepSeekHookService::profilePath() + "/package.json"; }

// "." and ".." resolved, no trailing "/": the form two folder paths are compared in.
std::string standardised(const std::filesystem::path& path) {
  // Purely lexical: "/a/b/../c/" becomes "/a/c/" here and "/a/c" after the loop, without touching
  // the disk. Links are not resolved, so two spellings that meet only through a symbolic link
  // compare as different. The loop's size check keeps "/" from becoming empty.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool isPackageInstalled(std::string_view name) {
  const std::string relative = "node_modules/" + std::string(name);
  // The package may sit in the web profile's own node_modules or in the one beside the profiles.
  // stat follows links, so a linked package folder, as pnpm lays them out, counts, while a
  // dangling link does not.
  for (const std::string& root : {DeepSeekHookService::profilePath(), DeepSeekHookService::dshHome() + "/profiles"}) {
    struct stat st{};
    if (::stat((root + "/" + relative).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

// Builds the child's environment from an empty list instead of copying ours, so a variable must be
// named here to be handed on.
std::vector<std::string> childEnvironment() {
  std::string path;
  for (const auto& entry : DeepSeekHookService::executableSearchPaths()) {
    if (!path.empty()) path += ':';
    path += entry;
  }
  std::string temporary = environmentValue("TMPDIR");
  // A relative TMPDIR would depend on the working folder, so it is replaced just like an empty
  // one: "tmp" gives "/tmp", while "/var/tmp" stays.
  if (temporary.empty() || temporary.front() != '/') temporary = "/tmp";
  std::vector<std::string> environment = {
      "HOME=" + AppPaths::resolveHome(),
      "PATH=" + path,
      "TMPDIR=" + temporary,
      // The user's own npm configuration (and any token in it) stays out.
      "npm_config_userconfig=/dev/null",
      "npm_config_globalconfig=/dev/null",
      "npm_config_registry=" + std::string(DeepSeekHookService::kRegistry),
      "npm_config_ignore_scripts=true",
  };
  // dsh has to work on the home whose manifest is reread here; without this the child would not
  // learn of a configured one.
  if (const std::string dshHome = environmentValue("DSH_HOME"); !dshHome.empty()) {
    environment.push_back("DSH_HOME=" + dshHome);
  }
  // Where the registry is reached through a proxy or an extra certificate
  // authority, pnpm without these fails the TLS handshake and hangs.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                           "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    // Asks getenv directly, so a variable set to nothing is passed on empty and an unset one is
    // left out. Both letter cases are listed because programs differ in which they read.
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

// Success means that dsh exited with 0 in time. That does not prove the profile changed, so
// callers reread it afterwards. `packageName` does not reach the command line; it only labels the
// error.
Result<void, Error> runDsh(const std::string& dsh, std::vector<std::string> arguments, std::string_view packageName,
                           const DeepSeekHookService::Options& options) {
  ChildProcess::Launch launch;
  launch.executable = dsh;
  launch.arguments = std::move(arguments);
  launch.environment = childEnvironment();
  launch.quiet = true;
  // What dsh says when it fails (a Node too old for it, a registry that
  // refuses) goes to the log; twice the budget leaves room for the cleaning.
  launch.errorTailBytes = 2 * Error::kMaxErrorOutputBytes;
  auto child = ChildProcess::start(launch);
  if (!child.ok()) return Err(Error::make(Code::DshUnavailable));
  // No status means the time ran out; a run that ended gives its exit code, zero or not.
  const auto status = (*child)->waitKeepingErrorTail(options.dshTimeoutSeconds);
  if (!status) {
    // The whole group goes, so no grandchild keeps changing the profile.
    (*child)->monitor().terminateAndWaitSync(1.0);
    auto error = Error::forPackage(Code::PackageInstallTimedOut, std::string(packageName));
    error.errorOutput = Error::errorOutputOf((*child)->errorTail());
    return Err(std::move(error));
  }
  if (*status != 0) {
    auto error = Error::forPackage(Code::PackageInstallFailed, std::string(packageName), *status);
    error.errorOutput = Error::errorOutputOf((*child)->errorTail());
    return Err(std::move(error));
  }
  return {};
}

// Gives "plugin --profile web add", the two install switches and the package last. The package may
// be a pinned name or a "link:" path, since connect uses this for both.
std::vector<std::string> addArguments(std::string package) {
  return {"plugin", "--profile",  std::string(DeepSeekHookInstaller::kProfileName),
          "add",    "--ignore-scripts", "--registry=" + std::string(DeepSeekHookService::kRegistry),
          std::move(package)};
}

}  // namespace

std::string DeepSeekHookService::dshHome() {
  const std::string configured = environmentValue("DSH_HOME");
  if (!configured.empty()) return configured;
  return AppPaths::resolveHome() + "/.dsh";
}

std::string DeepSeekHookService::profilePath() {
  return dshHome() + "/profiles/" + std::string(DeepSeekHookInstaller::kProfileName);
}

std::string DeepSeekHookService::supportPath() { return AppPaths::current().applicationSupport() + "/deepseek"; }

std::string DeepSeekHookService::bundlePath() {
  return supportPath() + "/" + std::string(DeepSeekHookInstaller::kBundleDirectoryName);
}

std::vector<std::string> DeepSeekHookService::executableSearchPaths() {
  const std::string home = AppPaths::resolveHome();
  std::vector<std::string> candidates;
  const std::string path = environmentValue("PATH");
  // An end past the last ':' is cut to the text's size, and `<=` lets the final entry through.
  // "/a::/b" (size 6) gives "/a", "" and "/b" from starts 0, 3 and 4, then start 7 ends the loop.
  // An empty PATH gives one empty entry, which is dropped below.
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find(':', start), path.size());
    candidates.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& fixed : {home + "/.local/bin", home + "/.local/share/pnpm",
                                   std::string("/home/linuxbrew/.linuxbrew/bin"), std::string("/usr/local/bin"),
                                   std::string("/usr/bin"), std::string("/bin")}) {
    candidates.push_back(fixed);
  }
  std::vector<std::string> paths;
  for (auto& candidate : candidates) {
    // A relative entry would look in whatever folder we happen to run in.
    if (candidate.empty() || candidate.front() != '/') continue;
    // The first occurrence wins, so a fixed folder already named in PATH keeps the user's
    // position. The comparison is textual: "/usr/bin" and "/usr/bin/" both stay.
    if (std::find(paths.begin(), paths.end(), candidate) == paths.end()) paths.push_back(std::move(candidate));
  }
  return paths;
}

std::optional<std::string> DeepSeekHookService::findExecutable(std::string_view name) {
  for (const auto& folder : executableSearchPaths()) {
    const std::string candidate = folder + "/" + std::string(name);
    struct stat st{};
    // stat follows links, so a link to a program counts. The regular-file test is needed because a
    // folder can pass the X_OK check as well.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

namespace {

// The carrier state, and for a manifest that does not parse, where and how it broke.
struct Carrier {
  Carrier(CarrierState known, std::string reason = {})  // NOLINT: a state alone is a Carrier
      : state(known), notJsonReason(std::move(reason)) {}
  CarrierState state;
  std::string notJsonReason;
};

// Reads the manifest from the outside in and stops at the first thing that settles the state. A
// missing file, dependency list or entry is Absent; an entry that leads elsewhere is Foreign.
Carrier readCarrier() {
  const std::string manifest = manifestPath();
  auto kind = ConnectorFiles::kindOf(manifest);
  if (kind.ok() && *kind == ConnectorFiles::Kind::Missing) return {CarrierState::Absent, {}};
  const auto contents = ConnectorFiles::readRegularFile(manifest);
  // A manifest that is there but cannot be read counts as Foreign, so connect and disconnect
  // refuse instead of working on a profile they cannot judge.
  if (!contents.ok()) return {CarrierState::Foreign, {}};
  auto value = ConnectorFiles::parseJson(contents->bytes);
  if (!value.ok()) return {CarrierState::NotJson, value.error().reason()};
  const nlohmann::json parsed = std::move(value).value();
  // Valid JSON with another root, such as a list, is Foreign and not NotJson, which is kept for
  // text that fails to parse.
  if (!parsed.is_object()) return CarrierState::Foreign;
  const auto dependencies = parsed.find("dependencies");
  if (dependencies == parsed.end() || !dependencies->is_object()) return CarrierState::Absent;
  const auto specifier = dependencies->find(std::string(DeepSeekHookInstaller::kBundleName));
  if (specifier == dependencies->end() || !specifier->is_string()) return CarrierState::Absent;

  // This view points into the string held by `parsed`, which must therefore outlive it. Both
  // accepted prefixes are five characters long; any other specifier, such as "^1.0.0", names a
  // package that is not our folder.
  std::string_view rest = specifier->get_ref<const std::string&>();
  if (rest.starts_with("link:")) {
    rest.remove_prefix(5);
  } else if (rest.starts_with("file:")) {
    rest.remove_prefix(5);
  } else {
    return CarrierState::Foreign;
  }
  // dsh writes the path as given, so a folder named with a valid escape
  // ("a%41b") is ours only as written; a decoded form may be ours too.
  const std::string ours = standardised(DeepSeekHookService::bundlePath());
  const auto leadsToBundle = [&ours](std::string_view folder) {
    // A relative target counts from the profile folder: with the profile at
    // /home/u/.dsh/profiles/web, "../../../b" leads to /home/u/b.
    const std::filesystem::path target = folder.starts_with('/') ? std::filesystem::path(folder)
                                                                  : std::filesystem::path(DeepSeekHookService::profilePath()) / folder;
    return standardised(target) == ours;
  };
  const auto decoded = PercentEncoding::decode(rest);
  if (!leadsToBundle(rest) && !(decoded && leadsToBundle(*decoded))) return CarrierState::Foreign;

  // The dependency alone makes the bundle Linked; it is Active once dsh.profile.bundles names it
  // too. A level that is missing or of another type leaves it at Linked.
  const auto dsh = parsed.find("dsh");
  if (dsh != parsed.end() && dsh->is_object()) {
    const auto profile = dsh->find("profile");
    if (profile != dsh->end() && profile->is_object()) {
      const auto bundles = profile->find("bundles");
      if (bundles != profile->end() && bundles->is_array()) {
        for (const auto& bundle : *bundles) {
          if (bundle == DeepSeekHookInstaller::kBundleName) return CarrierState::Active;
        }
      }
    }
  }
  return CarrierState::Linked;
}

// What connect and disconnect refuse to go on from: a manifest that is not
// JSON, or one that gives our bundle's name to another package.
std::optional<Error> carrierRefusal(const Carrier& carrier) {
  if (carrier.state == CarrierState::NotJson) {
    Error error = Error::atPath(Code::ProfileManifestInvalid, manifestPath());
    error.reason = carrier.notJsonReason;
    return error;
  }
  // Absent, Linked and Active pass: connect can complete the first two, and disconnect can undo
  // the last two.
  if (carrier.state == CarrierState::Foreign) return Error::atPath(Code::ProfileDependencyInUse, manifestPath());
  return std::nullopt;
}

}  // namespace

DeepSeekHookService::CarrierState DeepSeekHookService::carrierState() { return readCarrier().state; }

bool DeepSeekHookService::isConnected() {
  // Every folder walked in one request shares one look at the accounts.
  AccountLookup::Operation accounts;
  return DeepSeekHookInstaller::isPrepared(accounts, supportPath()) && carrierState() == CarrierState::Active &&
         isPackageInstalled(DeepSeekHookInstaller::kBridgePackage);
}

// May be repeated: the bundle files are refreshed each time, but dsh is run only for what is still
// lacking. The missing programs and a profile .npmrc are reported before any file is written.
Result<void, DeepSeekHookInstallError> DeepSeekHookService::connect(const std::optional<std::string>& executablePath,
                                                                    const Options& options) {
  AccountLookup::Operation accounts;
  if (!executablePath || executablePath->empty()) return Err(Error::make(Code::AppExecutableUnavailable));
  const auto dsh = findExecutable("dsh");
  if (!dsh) return Err(Error::make(Code::DshUnavailable));
  // dsh plugin needs pnpm on the PATH the child gets, which is this same search path.
  if (!findExecutable("pnpm")) return Err(Error::make(Code::PackageManagerUnavailable));
  // A profile .npmrc could carry credentials or another registry: stop before anything.
  const std::string npmrc = profilePath() + "/.npmrc";
  // Anything at that path stops the connect, whatever its kind, and so does a failure to find out.
  if (auto kind = ConnectorFiles::kindOf(npmrc); !kind.ok() || *kind != ConnectorFiles::Kind::Missing) {
    return Err(Error::atPath(Code::ProfilePackageConfigPresent, npmrc));
  }
  if (auto installed = DeepSeekHookInstaller::install(accounts, supportPath(), *executablePath); !installed.ok()) {
    return installed;
  }
  if (const auto refusal = carrierRefusal(readCarrier())) return Err(*refusal);

  const std::string bridge(DeepSeekHookInstaller::kBridgePackage);
  // The bridge goes in before the bundle whose patch points at it. The folder is looked for again
  // after the run, because an exit code of 0 alone is not taken as proof.
  if (!isPackageInstalled(bridge)) {
    const std::string pinned = bridge + "@" + std::string(kBridgePackageVersion);
    if (auto ran = runDsh(*dsh, addArguments(pinned), bridge, options); !ran.ok()) return ran;
    if (!isPackageInstalled(bridge)) return Err(Error::forPackage(Code::PackageNotFound, bridge));
  }
  const std::string bundle(DeepSeekHookInstaller::kBundleName);
  // A Linked bundle is added again as well, since its name is still lacking from the profile's
  // bundles. The path is written unescaped, a form readCarrier recognises as ours.
  if (carrierState() != CarrierState::Active) {
    const std::string link = "link:" + standardised(bundlePath());
    if (auto ran = runDsh(*dsh, addArguments(link), bundle, options); !ran.ok()) return ran;
  }
  if (carrierState() != CarrierState::Active) return Err(Error::forPackage(Code::PackageNotFound, bundle));
  return {};
}

// The bundle's files go last: if dsh fails, the profile's link still leads to an existing folder.
// With the state Absent, dsh is not needed at all. The bridge package stays installed.
Result<void, DeepSeekHookInstallError> DeepSeekHookService::disconnect(const Options& options) {
  AccountLookup::Operation accounts;
  const Carrier carrier = readCarrier();
  if (const auto refusal = carrierRefusal(carrier)) return Err(*refusal);
  const CarrierState state = carrier.state;
  if (state == CarrierState::Active || state == CarrierState::Linked) {
    const auto dsh = findExecutable("dsh");
    if (!dsh) return Err(Error::make(Code::DshUnavailable));
    const std::string bundle(DeepSeekHookInstaller::kBundleName);
    std::vector<std::string> arguments = {"plugin", "--profile", std::string(DeepSeekHookInstaller::kProfileName),
                                          "remove", bundle};
    if (auto ran = runDsh(*dsh, std::move(arguments), bundle, options); !ran.ok()) return ran;
    // Linked is not enough here, as the dependency would then point at the folder about to be
    // removed.
    if (carrierState() != CarrierState::Absent) return Err(Error::forPackage(Code::PackageNotFound, bundle));
  }
  // Whether there was anything to remove is dropped, so disconnecting twice succeeds.
  if (auto removed = DeepSeekHookInstaller::uninstall(accounts, supportPath()); !removed.ok()) return Err(removed.error());
  return {};
}

}  // namespace velmoran::connectors
