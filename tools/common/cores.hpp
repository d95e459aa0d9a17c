// The cores this process may run on.
#pragma once

namespace toolkit {

// The CPUs of the process's affinity mask, at least 1. A process confined by taskset, a
// cpuset or a container's CPU list has fewer than the machine's online CPUs (what
// std::thread::hardware_concurrency counts), and a thread per online CPU would then only
// queue for the few it has.
unsigned usableCores();

}  // namespace toolkit
