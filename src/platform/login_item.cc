#include "platform/login_item.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmoran {

namespace {

constexpr std::size_t kMaxEntryBytes = 64 * 1024;

}  // namespace

std::string XdgAutostartLoginItem::entryText(const std::string& executablePath) {
  // Inside double quotes " ` $ and \ take a backslash, and the string
  // level escapes that backslash again (a literal backslash becomes four);
  // "%" starts a field code everywhere and is doubled.
  std::string quoted = "\"";
  for (const char c : executablePath) {
    if (c == '\\') {
      quoted += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return "[Desktop Entry]\nType=Application\nName=Velmoran\nExec=" + quoted +
         "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
}

bool XdgAutostartLoginItem::isEnabled() const {
  auto text = PrivateFiles::read(entryPath_, kMaxEntryBytes);
  // Desktops mark a switched-off entry Hidden=true instead of removing it.
  return text.ok() && text->find("\nHidden=true") == std::string::npos;
}

Result<void, FileError> XdgAutostartLoginItem::setEnabled(bool enabled) {
  if (enabled) {
    // A line break would end the Exec line and start another key.
    if (executablePath_.find_first_of("\r\n") != std::string::npos || executablePath_.empty()) {
      FileError e;
      e.code = FileError::Code::System;
      e.errorNumber = EINVAL;
      e.detail = executablePath_;
      return Err(e);
    }
    const auto slash = entryPath_.find_last_of('/');
    if (auto folder = PrivateFiles::ensureDirectory(entryPath_.substr(0, slash)); !folder.ok()) return folder;
    return PrivateFiles::writeAtomically(entryPath_, entryText(executablePath_));
  }
  if (::unlink(entryPath_.c_str()) != 0 && errno != ENOENT) {
    FileError e;
    e.code = FileError::Code::System;
    e.errorNumber = errno;
    e.detail = entryPath_ + ": " + std::strerror(errno);
    return Err(e);
  }
  return {};
}

}  // namespace velmoran
