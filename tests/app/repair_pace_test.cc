#include "app/repair_pace.h"

#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace velmoran::app {
namespace {

// A repair undone within a second of the last one counts towards a fight;
// past the free ones each waits twice as long as the one before, up to 5 s,
// and a second of calm after a repair starts over.
TEST(RepairPaceTest, AFightIsMetAtALesseningPaceAndCalmStartsOver) {
  using std::chrono::milliseconds;
  testing::FakeClock clock;
  RepairPace pace(clock);
  struct Step {
    double afterSeconds;  // since the last repair ran
    milliseconds delay;
  };
  std::vector<Step> steps;
  for (int i = 0; i < RepairPace::kFreeRepairs; ++i) steps.push_back({0.01, milliseconds(0)});
  for (const int delay : {50, 100, 200, 400, 800, 1600, 3200, 5000, 5000}) steps.push_back({0.01, milliseconds(delay)});
  steps.push_back({1.5, milliseconds(0)});  // a calm second after the last repair
  steps.push_back({0.01, milliseconds(0)});
  milliseconds last(0);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock.advance(std::chrono::duration<double>(last).count() + steps[i].afterSeconds);
    last = pace.next();
    EXPECT_EQ(last, steps[i].delay);
  }
}

}  // namespace
}  // namespace velmoran::app
