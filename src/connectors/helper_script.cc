/*
 * Writes, rolls back, recognises and removes the helper script. Each operation first opens the
 * script's folder and then works by file name through that open folder. write returns the bytes it
 * replaced, and restore needs exactly that value to undo it. Our marker in the text decides
 * whether an existing file may be replaced or removed.
 */
#include "connectors/helper_script.h"

#include <cerrno>

#include "connectors/connector_files.h"
#include "connectors/connector_folder.h"
#include "platform/app_paths.h"
#include "platform/unicode_text.h"

namespace velmoran::connectors {

namespace {

using Kind = ConnectorFiles::Kind;
using Cause = ConnectorFolder::Refusal::Cause;

// Read, write and execute for the owner, nothing for others. A script put back by restore gets
// this mode too.
constexpr mode_t kScriptMode = 0700;

bool holdsMarker(std::string_view text) { return text.find(ConnectorFiles::kMarker) != std::string_view::npos; }

// "/a/b/run.sh" has its last slash at 4, so the name starts at 5. Without a slash, npos + 1 wraps
// to 0 and the whole text is the name.
std::string nameOf(const std::string& helperPath) { return helperPath.substr(helperPath.find_last_of('/') + 1); }

// The scripts' folder, walked to and held open (made when `ifMissing` says so).
Result<ConnectorFolder, ConnectorFolder::Refusal> helperFolder(const std::string& helperPath,
                                                               ConnectorFolder::IfMissing ifMissing,
                                                               AccountLookup::Operation& accounts) {
  return ConnectorFolder::open(AppPaths::parentOf(helperPath), ConnectorFolder::FinalLink::Follow, ifMissing,
                               accounts);
}

// A missing folder and a path that is no folder are given the errno a plain open would report, so
// they read like other file errors. The remaining causes concern a folder that exists but is
// refused, and carry the refusal's own reason.
ConnectorError refused(ConnectorTool tool, const std::string& helperPath, const ConnectorFolder::Refusal& refusal) {
  const std::string folder = AppPaths::parentOf(helperPath);
  switch (refusal.cause) {
    case Cause::System: return ConnectorError::fromFile(tool, refusal.file);
    case Cause::Missing: return ConnectorError::fromFile(tool, FileError::fromErrno("open", folder, ENOENT));
    case Cause::FinalNotAFolder: return ConnectorError::fromFile(tool, FileError::fromErrno("open", folder, ENOTDIR));
    default:
      return ConnectorError::withReason(tool, ConnectorError::Code::HelperFolderUnusable, refusal.reason(),
                                        folder + " is not used: " + refusal.risk());
  }
}

// The script's bytes when it is a regular file of ours in `folder`.
std::optional<std::string> ourScript(const ConnectorFolder& folder, const std::string& name) {
  // The kind is checked before reading, so a link, folder or FIFO is ruled out without being
  // opened for its contents.
  const auto kind = folder.kindOf(name);
  if (!kind.ok() || *kind != Kind::RegularFile) return std::nullopt;
  // Text that cannot be read, or is not UTF-8, counts as empty: not ours.
  auto contents = folder.read(name);
  if (!contents.ok() || !UnicodeText::isValidUtf8(contents->bytes) || !holdsMarker(contents->bytes)) {
    return std::nullopt;
  }
  return std::move(contents->bytes);
}

}  // namespace

// An Earlier without bytes tells restore that there was no script before. The executable path is
// checked first, so a connect that lacks it creates no folder.
Result<HelperScript::Earlier, ConnectorError> HelperScript::write(AccountLookup::Operation& accounts,
                                                                  ConnectorTool tool,
                                                                  const std::optional<std::string>& executablePath,
                                                                  const std::string& helperPath,
                                                                  std::string_view helperSwitch) {
  if (!executablePath || executablePath->empty()) {
    return Err(ConnectorError::make(tool, ConnectorError::Code::AppExecutableUnavailable));
  }
  auto opened = helperFolder(helperPath, ConnectorFolder::IfMissing::Create, accounts);
  if (!opened.ok()) return Err(refused(tool, helperPath, opened.error()));
  const ConnectorFolder& folder = *opened;
  if (auto made = folder.makePrivate(); !made.ok()) return Err(ConnectorError::fromFile(tool, made.error()));
  const std::string name = nameOf(helperPath);
  Earlier earlier;
  auto kind = folder.kindOf(name);
  if (!kind.ok()) return Err(ConnectorError::fromFile(tool, kind.error()));
  // Refused before the read, so that a link to a file holding our marker cannot pass as our
  // script.
  if (*kind == Kind::Link) return Err(ConnectorError::make(tool, ConnectorError::Code::HelperPathInUse));
  if (*kind != Kind::Missing) {
    auto contents = folder.read(name);
    if (!contents.ok()) return Err(ConnectorError::fromFile(tool, contents.error()));
    // More lenient than ourScript: invalid bytes are replaced before the search, so our marker
    // followed by a stray 0xFF byte is still recognised here, while ourScript rejects the whole
    // text.
    if (!holdsMarker(UnicodeText::replacingInvalidUtf8(contents->bytes))) {
      return Err(ConnectorError::make(tool, ConnectorError::Code::HelperPathInUse));
    }
    // Keeps the raw bytes, not the repaired text, so a rollback writes back exactly what was
    // there.
    earlier.bytes = std::move(contents->bytes);
  }
  // Rewritten on every connect: the executable may have moved since.
  const std::string text = ConnectorFiles::helperScriptText(*executablePath, helperSwitch);
  if (auto written = folder.writeAtomically(name, text, kScriptMode); !written.ok()) {
    return Err(ConnectorError::fromFile(tool, written.error()));
  }
  return earlier;
}

void HelperScript::restore(AccountLookup::Operation& accounts, const std::string& helperPath,
                           const Earlier& earlier) {
  // Failures are ignored: the error that made us roll back is the one to show.
  auto folder = helperFolder(helperPath, ConnectorFolder::IfMissing::Refuse, accounts);
  if (!folder.ok()) return;
  // Bytes mean an earlier script to write back; none means that write created the file, so undoing
  // it is removal.
  if (earlier.bytes) {
    (void)folder->writeAtomically(nameOf(helperPath), *earlier.bytes, kScriptMode);
  } else {
    (void)folder->remove(nameOf(helperPath));
  }
}

bool HelperScript::isOurs(AccountLookup::Operation& accounts, const std::string& helperPath) {
  const auto folder = helperFolder(helperPath, ConnectorFolder::IfMissing::Refuse, accounts);
  // The order matters: the folder may be used only once ok() holds. The execute check is made here
  // and not in removeIfOurs, so a script that lost its execute permission counts as not ready but
  // can still be removed.
  return folder.ok() && folder->mayExecute(nameOf(helperPath)) && ourScript(*folder, nameOf(helperPath));
}

Result<void, ConnectorError> HelperScript::removeIfOurs(AccountLookup::Operation& accounts, ConnectorTool tool,
                                                        const std::string& helperPath) {
  auto folder = helperFolder(helperPath, ConnectorFolder::IfMissing::Refuse, accounts);
  if (!folder.ok()) return {};  // no folder, no script; one that could be redirected is not touched
  // Also reached when the script is already gone, so removing twice succeeds. Only a failed
  // removal of our own script is an error.
  if (!ourScript(*folder, nameOf(helperPath))) return {};
  if (auto removed = folder->remove(nameOf(helperPath)); !removed.ok()) {
    return Err(ConnectorError::fromFile(tool, removed.error()));
  }
  return {};
}

}  // namespace velmoran::connectors
