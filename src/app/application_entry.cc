// The GUI module's entry, called by the executable in application mode.
#include <QtCore/QtGlobal>

#include <cstdio>

extern "C" __attribute__((visibility("default"))) int velmoran_run_application(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("Velmoran (Qt %s): the application shell is not built yet; the hook helper modes work.\n",
              qVersion());
  return 0;
}
