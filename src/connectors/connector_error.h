#pragma once

#include <string>

#include "platform/private_files.h"

namespace velmoran::connectors {

// The tools whose hook configuration Velmoran writes through these rules.
enum class ConnectorTool { Codex, WorkBuddy, Antigravity };

// Why connecting or disconnecting a tool failed. One type serves every
// connector: the case says what went wrong, the tool picks the words the
// user reads (English for Codex, Chinese for the others). A value.
struct ConnectorError {
  enum class Code {
    InvalidHookSection,        // a "hooks" member (`section`, or "root") of the wrong shape
    InvalidConfiguration,      // not a JSON object, or unusable as `reason` says; `cause` for the log
    BackupFailed,              // the configuration could not be copied aside; why in `cause`
    ConfigurationChanged,      // the file changed under every attempt to rewrite it; nothing written
    AppExecutableUnavailable,  // no path of the running executable
    HelperPathInUse,           // a file we did not write sits at the helper path
    ForeignPluginConflict,     // another plug-in of the same name (Antigravity)
    WriteFailed,               // writing the plug-in failed (Antigravity); `cause`
    InvalidJson,               // Codex: where and how the text broke, in `reason`
    HelperFolderUnusable,      // the helper scripts' folder could be redirected, as `reason` says
    File,                      // a file-system step failed; `file`
  };

  ConnectorTool tool = ConnectorTool::Codex;
  Code code = Code::File;
  std::string section;  // for InvalidHookSection
  // Why, in the user's words, made only of fixed words and numbers (a
  // position, a count, a folder's name): never a byte of the file, as it
  // reaches health lines, notices and the diagnostics. Empty: the case says it.
  std::string reason;
  std::string cause;    // the description under WriteFailed, else for the log
  FileError file;       // for File

  // The text the user sees; the same text is the error's plain form.
  std::string description() const;
  // The text for the log: the description and the cause behind it.
  std::string detail() const;

  static ConnectorError make(ConnectorTool tool, Code code) {
    ConnectorError e;
    e.tool = tool;
    e.code = code;
    return e;
  }
  static ConnectorError withCause(ConnectorTool tool, Code code, std::string cause) {
    ConnectorError e = make(tool, code);
    e.cause = std::move(cause);
    return e;
  }
  static ConnectorError withReason(ConnectorTool tool, Code code, std::string reason, std::string cause) {
    ConnectorError e = withCause(tool, code, std::move(cause));
    e.reason = std::move(reason);
    return e;
  }
  static ConnectorError invalidHookSection(ConnectorTool tool, std::string section) {
    ConnectorError e = make(tool, Code::InvalidHookSection);
    e.section = std::move(section);
    return e;
  }
  static ConnectorError fromFile(ConnectorTool tool, FileError file) {
    ConnectorError e = make(tool, Code::File);
    e.file = std::move(file);
    return e;
  }
};

}  // namespace velmoran::connectors
