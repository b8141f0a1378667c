/* The floor the hook helper is measured against: a C process (no C++
   runtime to load) that does nothing but print what Codex expects after a
   Stop hook. It never reads its input. */
#include <stdio.h>

int main(void) {
  fputs("{\"continue\":true}\n", stdout);
  return 0;
}
