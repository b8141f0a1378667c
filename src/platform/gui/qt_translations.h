#pragma once

#include <memory>

class QTranslator;

namespace velmoran {

// Qt's own texts (the file dialog's "Save As", "Cancel", …) in the
// application's language, Simplified Chinese, from the .qm files
// qt6-translations-l10n puts in Qt's translations folder. Main thread,
// after the Qt application exists.
struct QtTranslations {
  static constexpr const char* kCatalog = "qtbase_zh_CN";
  // The catalog loaded from Qt's translations folder; none where it is
  // missing (Qt's texts then stay English).
  static std::unique_ptr<QTranslator> load();
  // Loads the catalog and installs it in the application, which keeps it;
  // false, and a line in the log, where it is missing.
  static bool install();
};

}  // namespace velmoran
