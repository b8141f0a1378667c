// Process entry: the hook helper or the application, decided from the
// arguments before anything is built. Helper mode must start in
// milliseconds, so this file links no Qt; the application mode loads the
// GUI module from beside the executable at run time. Exit status is 0 in
// every mode (an agent must never see the helper fail), but for an
// application that found no desktop to run on.
#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "intake/hook_helper.h"
#include "intake/launch_mode.h"
#include "platform/app_paths.h"

namespace {

std::string executableDirectory() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  return velmoran::AppPaths::parentOf(std::string(buffer, static_cast<std::size_t>(n)));
}

// The application's exit status.
int runApplication(int argc, char** argv) {
  const std::string module = executableDirectory() + "/libvelmoran_gui.so";
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "velmoran: cannot load %s: %s\n", module.c_str(), ::dlerror());
    return 0;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "velmoran_run_application"));
  if (entry == nullptr) {
    std::fprintf(stderr, "velmoran: %s has no application entry\n", module.c_str());
    return 0;
  }
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a socket or pipe whose reader has gone must fail, not kill us.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> arguments(argv, argv + argc);
  using velmoran::intake::LaunchMode;
  const LaunchMode mode = LaunchMode::decide(arguments);
  using velmoran::intake::HookHelper;
  switch (mode.kind) {
    case LaunchMode::Kind::HookHelper:
      HookHelper::guardStandardDescriptors();
      HookHelper::runHook(mode.provider, HookHelper::Environment::current());
      break;
    case LaunchMode::Kind::WorkBuddyFixture:
      HookHelper::guardStandardDescriptors();
      HookHelper::runWorkBuddyFixture(HookHelper::Environment::current());
      break;
    case LaunchMode::Kind::ExitNow:
      break;
    case LaunchMode::Kind::Application:
      return runApplication(argc, argv);
  }
  return 0;
}
