#pragma once

#include <optional>
#include <string>

namespace velmoran {

// Asks the user where to save a file. Main thread; modal: it returns when the
// user has chosen or cancelled (none).
class SaveLocationChooser {
 public:
  virtual ~SaveLocationChooser() = default;
  // `proposedName` is the file name offered; `mimeType` the only type shown.
  virtual std::optional<std::string> chooseSaveLocation(const std::string& proposedName,
                                                        const std::string& mimeType) = 0;
};

}  // namespace velmoran
