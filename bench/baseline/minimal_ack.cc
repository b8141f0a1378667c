// The floor the hook helper is measured against: a C++ process that does
// nothing but print what Codex expects after a Stop hook.
#include <cstdio>

int main() {
  std::fputs("{\"continue\":true}\n", stdout);
  return 0;
}
