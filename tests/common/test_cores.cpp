#include "common/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

// The affinity mask of the calling thread, put back however the test ends.
class MaskKept {
 public:
  MaskKept() { ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0; }
  ~MaskKept() {
    if (ok_) (void)sched_setaffinity(0, sizeof saved_, &saved_);
  }
  bool ok() const { return ok_; }
  const cpu_set_t& saved() const { return saved_; }

 private:
  cpu_set_t saved_{};
  bool ok_ = false;
};

TEST(UsableCores, CountsTheAffinityMaskNotTheOnlineCpus) {
  MaskKept kept;
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(toolkit::usableCores(), static_cast<unsigned>(CPU_COUNT(&kept.saved())));

  // Confined to one CPU of those it had, as `taskset -c N` would start it.
  int first = 0;
  while (!CPU_ISSET(first, &kept.saved())) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(toolkit::usableCores(), 1u);
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(std::thread::hardware_concurrency(), toolkit::usableCores());
  }
}

}  // namespace
