/*
 * Loads one translation catalog and hands it to the running application. load gives up ownership
 * only of a catalog that was read, and install passes that on to the application object or logs a
 * notice and changes nothing.
 */
#include "platform/gui/qt_translations.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLibraryInfo>
#include <QtCore/QTranslator>

#include "platform/system_log.h"

namespace velmoran {

std::unique_ptr<QTranslator> QtTranslations::load() {
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(QString::fromLatin1(kCatalog), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    return nullptr;
  }
  return translator;
}

bool QtTranslations::install() {
  auto* application = QCoreApplication::instance();
  std::unique_ptr<QTranslator> translator = load();
  if (application == nullptr || !translator) {
    SystemLog::notice(std::string("Qt's Chinese texts are missing (") + kCatalog + ".qm in " +
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString() +
                      "); its dialogs show English");
    return false;
  }
  // The application owns it from here and removes it as it goes.
  QTranslator* kept = translator.release();
  // installTranslator takes no ownership, so this parent is what deletes the translator in the
  // end.
  kept->setParent(application);
  QCoreApplication::installTranslator(kept);
  return true;
}

}  // namespace velmoran
