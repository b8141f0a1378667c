/*
 * Turns a list of desktop ids into one image. icon() tries the ids in order, answers from cache_
 * where it can, and otherwise has load() walk the data directories until an entry yields a picture
 * that can be drawn. Only non-null images enter cache_, so a miss costs the directory walk again
 * on the next call. shared() works out its directory list from the environment once, on first use.
 */
#include "platform/gui/application_icon_lookup.h"

#include <cstdlib>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtGui/QIcon>

#include "platform/app_paths.h"

namespace velmoran {

namespace {

// A desktop entry is a few kilobytes; anything far larger is not one.
constexpr qint64 kMaxEntryBytes = 256 * 1024;

// load() builds a path from the id, so it must be a plain file name of 1 to 160 characters, with
// no slash and no leading dot. "foo.Bar-2" passes; "a/b" stops at the slash.
bool isSafeDesktopID(const std::string& id) {
  if (id.empty() || id.size() > 160) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return id.front() != '.';
}

// The Icon value of the [Desktop Entry] group; empty when there is none.
QString iconKey(QFile& file) {
  bool inEntry = false;
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine(4096)).trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      inEntry = line == QStringLiteral("[Desktop Entry]");
      continue;
    }
    // A localized "Icon[de]=x" leaves "[de]=x" after the first four characters and is passed over,
    // while "Icon = x" gives "x".
    if (inEntry && line.startsWith(QStringLiteral("Icon"))) {
      const QString rest = line.mid(4).trimmed();
      if (rest.startsWith(QLatin1Char('='))) return rest.mid(1).trimmed();
    }
  }
  return {};
}

}  // namespace

ApplicationIconLookup::ApplicationIconLookup(std::vector<std::string> dataDirectories)
    : dataDirectories_(std::move(dataDirectories)) {}

ApplicationIconLookup& ApplicationIconLookup::shared() {
  static ApplicationIconLookup lookup([] {
    std::vector<std::string> directories;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
      directories.emplace_back(dataHome);
    } else {
      directories.push_back(AppPaths::resolveHome() + "/.local/share");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    // Splits at the colons and keeps absolute paths alone. For "/a::/b" the pairs (start, end) are
    // (0, 2), (3, 3) and (4, 6): the empty middle one is dropped, and start = 7 then ends the
    // loop.
    while (start <= list.size()) {
      const std::size_t end = std::min(list.find(':', start), list.size());
      if (end > start && list[start] == '/') directories.push_back(list.substr(start, end - start));
      start = end + 1;
    }
    return directories;
  }());
  return lookup;
}

QImage ApplicationIconLookup::icon(const std::vector<std::string>& desktopIDs) {
  for (const std::string& id : desktopIDs) {
    if (const auto it = cache_.find(id); it != cache_.end()) return it->second;
    QImage image = load(id);
    if (!image.isNull()) {
      cache_.emplace(id, image);
      return image;
    }
  }
  return {};
}

QImage ApplicationIconLookup::load(const std::string& desktopID) {
  if (!isSafeDesktopID(desktopID)) return {};
  for (const std::string& directory : dataDirectories_) {
    QFile file(QString::fromStdString(directory + "/applications/" + desktopID + ".desktop"));
    // Desktop entries are often links into a package's files; a regular
    // file at the end of the link is all we ask.
    const QFileInfo info(file);
    if (!info.isFile() || info.size() > kMaxEntryBytes || !file.open(QIODevice::ReadOnly)) continue;
    ++entriesRead_;
    const QString name = iconKey(file);
    if (name.isEmpty()) continue;
    QIcon icon = QDir::isAbsolutePath(name) ? QIcon(name) : QIcon::fromTheme(name);
    // An entry whose icon cannot be found does not end the search: a later directory may hold an
    // entry for the same id that works.
    if (icon.isNull()) continue;
    const QPixmap pixmap = icon.pixmap(QSize(kImagePixels, kImagePixels));
    if (!pixmap.isNull()) return pixmap.toImage();
  }
  return {};
}

}  // namespace velmoran
