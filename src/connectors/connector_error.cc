/*
 * Turns a connector failure into the text a user reads and the text for the log. description()
 * settles the two codes that need no table of their own, then passes the rest to one function per
 * tool; detail() starts from that result and adds the cause. A code that a tool's table lacks
 * comes out as an empty string, so a new code needs a case in the table of each tool that can
 * report it.
 */
#include "connectors/connector_error.h"

namespace velmoran::connectors {

namespace {

std::string codexText(const ConnectorError& e) {
  using Code = ConnectorError::Code;
  switch (e.code) {
    case Code::InvalidHookSection: return "Codex hooks.json has an invalid " + e.section + " hook section.";
    case Code::InvalidConfiguration:
      // A given reason replaces the general sentence below; an empty one falls through to it.
      if (!e.reason.empty()) return "Codex hooks.json 无法使用：" + e.reason + "。";
      return "Codex hooks.json is not valid JSON.";
    case Code::InvalidJson: return "Codex hooks.json 不是有效的 JSON：" + e.reason + "。";
    case Code::BackupFailed: return "Could not create a backup of the existing Codex hook configuration.";
    case Code::ConfigurationChanged:
      return "Codex hooks.json kept changing while it was being updated; nothing was changed. Try again.";
    case Code::AppExecutableUnavailable: return "The application executable is unavailable.";
    case Code::HelperPathInUse: return "The local Codex helper path already contains a file not created by this app.";
    default: return {};
  }
}

std::string workBuddyText(const ConnectorError& e) {
  using Code = ConnectorError::Code;
  switch (e.code) {
    case Code::InvalidHookSection: return "WorkBuddy settings.json 中的 " + e.section + " Hook 配置结构无效。";
    case Code::InvalidConfiguration:
      if (!e.reason.empty()) return "WorkBuddy settings.json 无法使用：" + e.reason + "。";
      return "WorkBuddy settings.json 不是有效的 JSON 对象配置文件。";
    case Code::BackupFailed: return "无法备份现有的 WorkBuddy settings.json 配置。";
    case Code::ConfigurationChanged: return "WorkBuddy settings.json 在更新期间被反复修改，未做任何更改，请重试。";
    case Code::AppExecutableUnavailable: return "当前应用可执行文件路径不可用。";
    case Code::HelperPathInUse: return "本地 WorkBuddy helper 路径已存在非本应用创建的文件。";
    default: return {};
  }
}

std::string antigravityText(const ConnectorError& e) {
  using Code = ConnectorError::Code;
  switch (e.code) {
    // This text already ends with the cause, which is why detail() leaves WriteFailed alone.
    case Code::WriteFailed: return "写入 Antigravity 插件失败：" + e.cause;
    case Code::InvalidConfiguration:
      if (!e.reason.empty()) return "Antigravity 插件目录无法使用：" + e.reason + "。";
      return "Antigravity 插件目录或配置文件结构无效。";
    case Code::ForeignPluginConflict: return "已存在同名的其他 Antigravity 插件，为避免覆盖已停止写入。";
    case Code::AppExecutableUnavailable: return "当前应用可执行文件路径不可用。";
    case Code::HelperPathInUse: return "本地 Antigravity helper 路径已存在非本应用创建的文件。";
    default: return {};
  }
}

std::string toolName(ConnectorTool tool) {
  switch (tool) {
    case ConnectorTool::Codex: return "Codex";
    case ConnectorTool::WorkBuddy: return "WorkBuddy";
    case ConnectorTool::Antigravity: return "Antigravity";
  }
  return {};
}

}  // namespace

std::string ConnectorError::description() const {
  // Comes before the tool is looked at, since the wrapped file error brings its own words; the
  // tables therefore have no File case.
  if (code == Code::File) return file.description();
  if (code == Code::HelperFolderUnusable) return "本地 " + toolName(tool) + " helper 文件夹无法使用：" + reason + "。";
  switch (tool) {
    case ConnectorTool::Codex: return codexText(*this);
    case ConnectorTool::WorkBuddy: return workBuddyText(*this);
    case ConnectorTool::Antigravity: return antigravityText(*this);
  }
  return {};
}

std::string ConnectorError::detail() const {
  if (code == Code::File) return file.detail.empty() ? file.description() : file.detail;
  const std::string text = description();
  // For Codex, BackupFailed with the cause "disk full" logs "Could not create a backup of the
  // existing Codex hook configuration. (disk full)". Without a cause the user's text stands alone,
  // with no empty brackets.
  if (cause.empty() || code == Code::WriteFailed) return text;
  return text + " (" + cause + ")";
}

}  // namespace velmoran::connectors
