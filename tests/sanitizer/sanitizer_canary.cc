// Commits the one fault named by its argument, so a sanitizer build can show
// that the sanitizer's report ends the process with a failure. A build whose
// sanitizer only logs would let every suite pass whatever it found.
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

namespace {

// volatile: the compiler must not prove the fault away at -O0 or above.
volatile int sink = 0;

int heapOverflow() {
  auto bytes = std::make_unique<char[]>(8);
  volatile int index = 8;
  return bytes[index];
}

int signedOverflow() {
  volatile int big = std::numeric_limits<int>::max();
  return big + 1;
}

int dataRace() {
  int shared = 0;
  std::thread other([&shared] { shared = 1; });
  shared = 2;
  other.join();
  return shared;
}

}  // namespace

int main(int argc, char** argv) {
  const char* fault = argc > 1 ? argv[1] : "";
  if (std::strcmp(fault, "overflow") == 0) sink = heapOverflow();
  else if (std::strcmp(fault, "signed") == 0) sink = signedOverflow();
  else if (std::strcmp(fault, "race") == 0) sink = dataRace();
  else {
    std::fprintf(stderr, "usage: sanitizer_canary overflow|signed|race\n");
    return 2;
  }
  // Reached only when the sanitizer let the fault pass.
  return 0;
}
