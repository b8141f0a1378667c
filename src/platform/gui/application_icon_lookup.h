#pragma once

#include <map>
#include <string>
#include <vector>

#include <QtGui/QImage>

namespace velmoran {

// Finds an installed application's icon the freedesktop way: its desktop
// entry "<id>.desktop" in the "applications" folder of the XDG data
// directories (user first), whose Icon key names a theme icon or an
// absolute image file. Found icons are kept for the life of the object as
// one image of up to kImagePixels, so views scale a cached image and never
// read files while painting; a miss is looked up again next time, so an
// application installed later is found. Main thread (GUI).
class ApplicationIconLookup {
 public:
  static constexpr int kImagePixels = 256;

  // Searches `dataDirectories` in order (each holding "applications/").
  explicit ApplicationIconLookup(std::vector<std::string> dataDirectories);
  // $XDG_DATA_HOME (else ~/.local/share), then $XDG_DATA_DIRS (else
  // /usr/local/share and /usr/share); one instance for the process.
  static ApplicationIconLookup& shared();

  // The icon of the first of `desktopIDs` that is cached or installed; a
  // null image when none is.
  QImage icon(const std::vector<std::string>& desktopIDs);
  // How many desktop entries were read so far (a cached icon reads none).
  int entriesRead() const { return entriesRead_; }

 private:
  QImage load(const std::string& desktopID);

  std::vector<std::string> dataDirectories_;
  std::map<std::string, QImage> cache_;
  int entriesRead_ = 0;
};

}  // namespace velmoran
