#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmoran::state {

// The text rules of typed answers. Pure; any thread.
struct AnswerText {
  // Without the white space and line breaks at either end; Unicode's, so the
  // full-width space of a Chinese keyboard counts.
  static std::string trimmed(std::string_view text);
  // What is kept of a typed text: every NUL removed, then the first
  // maxCharacters user-perceived characters. Bytes that are not UTF-8 (no
  // keyboard sends them) become U+FFFD so the answer can travel as JSON.
  static std::string cleanedTypedText(std::string_view text, std::size_t maxCharacters);
};

}  // namespace velmoran::state
