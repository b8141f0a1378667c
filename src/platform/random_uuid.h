#pragma once

#include <string>

namespace velmoran {

// A random (version 4) UUID in canonical upper-case form, for names and row
// ids that must not be guessable from one another (attempts, nonces, quota
// readings, backup files). Any thread.
std::string randomUuid();

}  // namespace velmoran
