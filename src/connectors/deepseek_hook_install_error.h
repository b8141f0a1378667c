#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/private_files.h"

namespace velmoran::connectors {

// Why connecting or disconnecting DeepSeek Harness failed. Its description
// (English, as DeepSeek Harness speaks) is what the user reads. A value.
struct DeepSeekHookInstallError {
  enum class Code {
    OwnedPathInUse,               // `path` exists without our marker
    ProfileDependencyInUse,       // `path`: the profile's manifest
    ProfileManifestInvalid,       // `path`: the profile's manifest, not JSON as `reason` says
    UnsafeFolder,                 // `path`: a folder of ours that others could redirect, as `reason` says
    ProfilePackageConfigPresent,  // `path`: the profile's .npmrc
    PackageInstallFailed,         // `packageName`, `status`
    PackageInstallTimedOut,       // `packageName`
    PackageNotFound,              // `packageName`
    AppExecutableUnavailable,
    InvalidBundle,
    UnreadablePath,               // `path`: the support folder, with a character the patch cannot carry
    DshUnavailable,
    PackageManagerUnavailable,
    File,  // a file-system step failed; `file`
  };

  Code code = Code::File;
  std::string path;
  // Why, in fixed words, numbers and a folder's name only ("第 3 行第 14 列，语法错误").
  std::string reason;
  // UnsafeFolder: what the folder risks, in English (PathWalk::Refusal::risk).
  std::string risk;
  std::string packageName;
  std::int32_t status = 0;  // the exit status, or the number of the signal that ended dsh
  FileError file;
  // The last lines dsh printed on its error stream before failing, as
  // printable text (errorOutputOf); empty when it printed none.
  std::string errorOutput;

  std::string description() const;
  // For the system log: the description, and what dsh itself said.
  std::string detail() const;

  // The end of what dsh printed, as one printable line
  // (UnicodeText::printableLine) of at most kMaxErrorOutputBytes, starting
  // on one of its lines when the cut allows. Its output is outside text.
  static constexpr std::size_t kMaxErrorOutputBytes = 2048;
  static std::string errorOutputOf(std::string_view bytes);

  static DeepSeekHookInstallError make(Code code) {
    DeepSeekHookInstallError e;
    e.code = code;
    return e;
  }
  static DeepSeekHookInstallError atPath(Code code, std::string path) {
    DeepSeekHookInstallError e = make(code);
    e.path = std::move(path);
    return e;
  }
  static DeepSeekHookInstallError forPackage(Code code, std::string packageName, std::int32_t status = 0) {
    DeepSeekHookInstallError e = make(code);
    e.packageName = std::move(packageName);
    e.status = status;
    return e;
  }
  static DeepSeekHookInstallError fromFile(FileError file) {
    DeepSeekHookInstallError e = make(Code::File);
    e.file = std::move(file);
    return e;
  }
};

}  // namespace velmoran::connectors
