// Feeds arbitrary bytes to the stored preferences' decoder, as a damaged or
// foreign settings row would. Whatever it accepts must survive its own
// stored form: saved again and read back, the record is the same, and the
// stored form is stable, or the next start would load other preferences
// than the user saw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/companion_preferences.h"

using velmoran::state::CompanionPreferences;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto preferences = CompanionPreferences::decode(input);
  if (!preferences) return 0;
  const auto stored = preferences->encode();
  if (!stored) std::abort();
  const auto again = CompanionPreferences::decode(*stored);
  if (!again || !(*again == *preferences)) std::abort();
  if (again->encode() != stored) std::abort();
  return 0;
}
