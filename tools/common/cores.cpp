#include "common/cores.hpp"

#include <sched.h>

#include <thread>

namespace toolkit {

unsigned usableCores() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    const int n = CPU_COUNT(&cpus);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // A mask that cannot be read (more CPUs than a cpu_set_t holds) leaves the online count.
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}

}  // namespace toolkit
