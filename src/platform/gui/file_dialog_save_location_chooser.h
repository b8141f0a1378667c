#pragma once

#include "platform/save_location_chooser.h"

class QWidget;

namespace velmoran {

// SaveLocationChooser as a modal Qt save dialog that offers one file type and
// lets the user create folders. Main thread; borrows the parent window, which
// may be null.
class FileDialogSaveLocationChooser final : public SaveLocationChooser {
 public:
  explicit FileDialogSaveLocationChooser(QWidget* parent) : parent_(parent) {}

  std::optional<std::string> chooseSaveLocation(const std::string& proposedName, const std::string& mimeType) override;

 private:
  QWidget* parent_;
};

}  // namespace velmoran
