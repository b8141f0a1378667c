#pragma once

#include <array>
#include <string>
#include <string_view>

#include "connectors/deepseek_hook_install_error.h"
#include "platform/account_lookup.h"
#include "platform/result.h"

namespace velmoran::connectors {

// The files through which DeepSeek Harness reaches Velmoran, all in our own
// support folder: a Codex-style hook configuration that runs this
// executable, and a small dsh bundle whose patch points the outside bridge
// package at it. Every file carries our marker; a file or folder without it
// is never overwritten or removed. Never runs dsh, never reads its profile.
// Stateless; blocking file work; one request at a time.
struct DeepSeekHookInstaller {
  static constexpr std::string_view kMarker = "VELMORAN_DSH_HOOK_MARKER=velmoran";
  static constexpr std::string_view kBundleName = "velmoran-dsh-hooks";
  static constexpr std::string_view kBundleDirectoryName = "dsh-bundle";
  static constexpr std::string_view kProfileName = "web";
  static constexpr std::string_view kBridgePackage = "@deepseek-ai/dsh-hooks-codex";
  static constexpr std::string_view kHelperSwitch = "--deepseek-hook-codex";
  static constexpr std::array<std::string_view, 5> kEventNames = {"SessionStart", "UserPromptSubmit", "PreToolUse",
                                                                  "PostToolUse", "Stop"};

  // Writes or refreshes every file for `executablePath`. A failed write puts
  // the files back as they were. The folders are walked to through the
  // request's `accounts`, here and below.
  [[nodiscard]] static Result<void, DeepSeekHookInstallError> install(AccountLookup::Operation& accounts,
                                                                      const std::string& supportDirectory,
                                                                      const std::string& executablePath);
  // The files are present, ours and complete. Never fails: false.
  static bool isPrepared(AccountLookup::Operation& accounts, const std::string& supportDirectory);
  // Removes our files; true when there was something to remove. The
  // support folder itself stays.
  [[nodiscard]] static Result<bool, DeepSeekHookInstallError> uninstall(AccountLookup::Operation& accounts,
                                                                        const std::string& supportDirectory);

  // The patch text for the hook configuration at `configurationPath`.
  static std::string patchText(const std::string& configurationPath);
};

}  // namespace velmoran::connectors
