#include "connectors/helper_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "connectors/connector_files.h"
#include "platform/app_paths.h"
#include "platform/unicode_text.h"

namespace velmoran::connectors {

namespace {

using Kind = ConnectorFiles::Kind;

constexpr mode_t kScriptMode = 0700;

bool holdsMarker(std::string_view text) { return text.find(ConnectorFiles::kMarker) != std::string_view::npos; }

}  // namespace

Result<HelperScript::Earlier, ConnectorError> HelperScript::write(ConnectorTool tool,
                                                                  const std::optional<std::string>& executablePath,
                                                                  const std::string& helperPath,
                                                                  std::string_view helperSwitch) {
  if (!executablePath || executablePath->empty()) {
    return Err(ConnectorError::make(tool, ConnectorError::Code::AppExecutableUnavailable));
  }
  const std::string folder = AppPaths::parentOf(helperPath);
  if (auto made = ConnectorFiles::createFolders(folder); !made.ok()) {
    return Err(ConnectorError::fromFile(tool, made.error()));
  }
  if (::chmod(folder.c_str(), 0700) != 0) {
    return Err(ConnectorError::fromFile(tool, FileError::fromErrno("chmod", folder, errno)));
  }
  Earlier earlier;
  auto kind = ConnectorFiles::kindOf(helperPath);
  if (!kind.ok()) return Err(ConnectorError::fromFile(tool, kind.error()));
  if (*kind == Kind::Link) return Err(ConnectorError::make(tool, ConnectorError::Code::HelperPathInUse));
  if (*kind != Kind::Missing) {
    auto contents = ConnectorFiles::readRegularFile(helperPath);
    if (!contents.ok()) return Err(ConnectorError::fromFile(tool, contents.error()));
    if (!holdsMarker(UnicodeText::replacingInvalidUtf8(contents->bytes))) {
      return Err(ConnectorError::make(tool, ConnectorError::Code::HelperPathInUse));
    }
    earlier.bytes = std::move(contents->bytes);
  }
  // Rewritten on every connect: the executable may have moved since.
  const std::string text = ConnectorFiles::helperScriptText(*executablePath, helperSwitch);
  if (auto written = ConnectorFiles::writeAtomically(helperPath, text, kScriptMode); !written.ok()) {
    return Err(ConnectorError::fromFile(tool, written.error()));
  }
  return earlier;
}

void HelperScript::restore(const std::string& helperPath, const Earlier& earlier) {
  if (earlier.bytes) {
    (void)ConnectorFiles::writeAtomically(helperPath, *earlier.bytes, kScriptMode);
  } else {
    ::unlink(helperPath.c_str());
  }
}

bool HelperScript::isOurs(const std::string& helperPath) {
  const auto kind = ConnectorFiles::kindOf(helperPath);
  if (!kind.ok() || *kind != Kind::RegularFile) return false;
  if (::access(helperPath.c_str(), X_OK) != 0) return false;
  const auto contents = ConnectorFiles::readRegularFile(helperPath);
  return contents.ok() && UnicodeText::isValidUtf8(contents->bytes) && holdsMarker(contents->bytes);
}

Result<void, ConnectorError> HelperScript::removeIfOurs(ConnectorTool tool, const std::string& helperPath) {
  const auto kind = ConnectorFiles::kindOf(helperPath);
  if (!kind.ok() || *kind != Kind::RegularFile) return {};
  // Text that cannot be read, or is not UTF-8, counts as empty: not ours.
  const auto contents = ConnectorFiles::readRegularFile(helperPath);
  if (!contents.ok() || !UnicodeText::isValidUtf8(contents->bytes) || !holdsMarker(contents->bytes)) return {};
  if (::unlink(helperPath.c_str()) != 0 && errno != ENOENT) {
    return Err(ConnectorError::fromFile(tool, FileError::fromErrno("unlink", helperPath, errno)));
  }
  return {};
}

}  // namespace velmoran::connectors
