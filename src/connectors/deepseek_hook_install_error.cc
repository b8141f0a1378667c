/*
 * Turns an install or uninstall failure into text for people and for the log. The description
 * picks one English sentence by code and fills in only the fields that code uses, so whoever
 * builds the error must set those fields first. The detail adds what dsh printed, which is
 * expected to have been cleaned and shortened beforehand by errorOutputOf. Nothing here changes
 * the error.
 */
#include "connectors/deepseek_hook_install_error.h"

#include "platform/unicode_text.h"

namespace velmoran::connectors {

std::string DeepSeekHookInstallError::errorOutputOf(std::string_view bytes) {
  // Twice the budget is cleaned, so that what the escapes and control
  // characters take away is made up and the cut can start on a line.
  const std::string line = UnicodeText::printableLine(UnicodeText::suffixOfBytes(bytes, 2 * kMaxErrorOutputBytes));
  std::string_view tail = UnicodeText::suffixOfBytes(line, kMaxErrorOutputBytes);
  // The end tells why dsh failed: keep it, from a line's start when one is near.
  if (tail.size() < line.size()) {
    // A separator at byte 1024 or later is ignored, since starting there would lose about half the
    // tail. With "ror | exit 1", next is 3 and six bytes go, leaving "exit 1".
    if (const auto next = tail.find(" | "); next != std::string_view::npos && next < kMaxErrorOutputBytes / 2) {
      tail.remove_prefix(next + 3);
    }
  }
  // The copy is needed because tail points into line, which ends with this call.
  return std::string(tail);
}

std::string DeepSeekHookInstallError::detail() const {
  std::string line = description();
  // Output from dsh is added here only, so description() stays free of it.
  if (!errorOutput.empty()) line += " dsh said: " + errorOutput;
  return line;
}

std::string DeepSeekHookInstallError::description() const {
  // With no default label, a compiler that checks enum switches can point out a newly added Code.
  switch (code) {
    case Code::OwnedPathInUse:
      return "A DeepSeek integration file exists without the Velmoran marker: " + path;
    case Code::ProfileDependencyInUse:
      return "The DeepSeek profile already uses the Velmoran bundle name for another package: " + path;
    case Code::ProfileManifestInvalid:
      return "The DeepSeek profile package.json is not valid JSON (" + reason + "): " + path;
    case Code::UnsafeFolder:
      // An empty risk falls back to general wording, so the sentence still reads whole.
      return "The DeepSeek hooks folder is not used, as " + (risk.empty() ? "other users could redirect it" : risk) +
             " (" + reason + "): " + path;
    case Code::ProfilePackageConfigPresent:
      return "The DeepSeek profile has a local package-manager config. Connection stopped to avoid reading or "
             "sending credentials from it: " +
             path;
    case Code::PackageInstallFailed:
      return "Could not install " + packageName + " through dsh (exit " + std::to_string(status) + ").";
    case Code::PackageInstallTimedOut:
      return "Could not install " + packageName + " through dsh before the timeout.";
    case Code::PackageNotFound:
      return "dsh did not activate " + packageName + " in the web profile.";
    case Code::AppExecutableUnavailable:
      return "The application executable is unavailable.";
    case Code::InvalidBundle:
      return "The local DeepSeek Hooks bundle is invalid or has an ambiguous ownership marker.";
    case Code::UnreadablePath:
      return "The DeepSeek hooks folder path holds a line break or another character that dsh cannot read back "
             "from its patch file. Use a home folder without such characters, then retry: " +
             path;
    case Code::DshUnavailable:
      return "The dsh command is unavailable. Install or configure DeepSeek Harness, then retry.";
    case Code::PackageManagerUnavailable:
      return "The pnpm package manager required by dsh plugin is unavailable on PATH. Install pnpm and retry.";
    // Code::File is also the default code, so an error with nothing set ends up here.
    case Code::File:
      return file.description();
  }
  return {};
}

}  // namespace velmoran::connectors
