// Measures how soon a read of a tool's database ends once its deadline
// passes or its owner stops it, on a database given by hand (one of giant
// rows, say).
//
//   catalog_read_limits DATABASE workbuddy|antigravity [after-ms]
//
// 1. A read whose deadline is `after-ms` (default 1000): the time from the
//    deadline to the read's return.
// 2. A read stopped from another thread `after-ms` after it started: the
//    time from the stop to the read's return.
// 3. A read with neither: how long the whole read takes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "catalogs/antigravity_catalog_reader.h"
#include "catalogs/workbuddy_catalog_reader.h"

using namespace velmoran::catalogs;
using Steady = std::chrono::steady_clock;

namespace {

double millisSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

const char* outcome(bool ok, CatalogDatabaseError::Code code) {
  if (ok) return "finished";
  switch (code) {
    case CatalogDatabaseError::Code::TimedOut: return "timed out";
    case CatalogDatabaseError::Code::Stopped: return "stopped";
    default: return "failed";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: catalog_read_limits DATABASE workbuddy|antigravity [after-ms]\n");
    return 2;
  }
  const std::string path = argv[1];
  const bool workBuddy = std::string(argv[2]) == "workbuddy";
  const std::chrono::milliseconds after(argc > 3 ? std::atoi(argv[3]) : 1000);
  // The result's outcome, whichever reader runs.
  const auto read = [&](const CatalogReadLimits& limits) {
    if (workBuddy) {
      const auto rows = WorkBuddyCatalogReader::readSummaries(path, WorkBuddyCatalogReader::kDefaultLimit, limits);
      return outcome(rows.ok(), rows.ok() ? CatalogDatabaseError::Code::Unreadable : rows.error().code);
    }
    const auto rows = AntigravityCatalogReader::readSummaries(path, AntigravityCatalogReader::kDefaultLimit, limits);
    return outcome(rows.ok(), rows.ok() ? CatalogDatabaseError::Code::Unreadable : rows.error().code);
  };

  auto start = Steady::now();
  const char* result = read({after, nullptr});
  std::printf("%-40s %s, %.1f ms after the deadline\n", "1. deadline", result,
              millisSince(start) - static_cast<double>(after.count()));

  CatalogReadStop stop;
  auto stopped = std::async(std::launch::async, [&] { return read({std::chrono::hours(1), &stop}); });
  std::this_thread::sleep_for(after);
  start = Steady::now();
  stop.stop();
  result = stopped.get();
  std::printf("%-40s %s, %.1f ms after the stop\n", "2. stop", result, millisSince(start));

  start = Steady::now();
  result = read({std::chrono::hours(1), nullptr});
  std::printf("%-40s %s in %.1f ms\n", "3. whole read", result, millisSince(start));
  return 0;
}
