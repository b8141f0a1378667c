/*
 * Asks the user for a target path and returns it, or nothing on cancel; no file is created here.
 * exec() runs its own event loop, so the caller waits while other events are still handled.
 */
#include "platform/gui/file_dialog_save_location_chooser.h"

#include <QtCore/QDir>
#include <QtWidgets/QFileDialog>

namespace velmoran {

std::optional<std::string> FileDialogSaveLocationChooser::chooseSaveLocation(const std::string& proposedName,
                                                                             const std::string& mimeType) {
  QFileDialog dialog(parent_);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setMimeTypeFilters({QString::fromStdString(mimeType)});
  // The folder is set before the name, so that the proposed name is offered in the home folder.
  dialog.setDirectory(QDir::home());
  dialog.selectFile(QString::fromStdString(proposedName));
  dialog.setOption(QFileDialog::ShowDirsOnly, false);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().constFirst().toStdString();
}

}  // namespace velmoran
