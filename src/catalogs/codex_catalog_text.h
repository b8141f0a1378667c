#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::catalogs {

// The rule every text of the Codex catalogs (thread names, previews, project
// names) passes before it is shown: NUL, control and format characters are
// dropped, every run of white space and line breaks becomes one space, the
// ends are trimmed, and text that looks like code is refused. Pure; any
// thread.
struct CodexCatalogText {
  // Title of a thread without a usable name.
  static constexpr std::string_view kDefaultTitle = "Codex 会话";
  // Characters kept of a thread name, preview or project name.
  static constexpr std::size_t kCharacterLimit = 120;
  // A kept text never exceeds this many UTF-8 bytes either: the ledger
  // refuses longer titles, and 120 characters of combining marks could.
  static constexpr std::size_t kMaxBytes = 480;

  // The first `characterLimit` user-perceived characters of the cleaned
  // text; none for no text, a text that is empty once cleaned, one holding
  // "```", "{" or "}", or one starting (in any ASCII case) with a keyword of
  // code such as "import " or "select ".
  static std::optional<std::string> safeDisplayText(const std::optional<std::string_view>& text,
                                                    std::size_t characterLimit = kCharacterLimit);
};

}  // namespace velmoran::catalogs
