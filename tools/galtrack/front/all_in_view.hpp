// galtrack on several PRNs: one acquisition of every PRN asked for, then a channel for each
// satellite found, all channels side by side over one pass of the samples.
#pragma once

#include "options.hpp"

namespace galtrack {

// A satellite the acquisition finds must lock within this time (or by the end of a shorter
// run) to be kept; one that does not is dropped and reported, so that a false detection or
// a peak at a Doppler bin's edge that the loops cannot pull in leaves no channel behind.
inline constexpr double kConfirmSeconds = 1.0;

// Exit status as for one PRN: 0, or the run failed (nothing found) or the input was bad.
int runAllInView(const Options& o);

}  // namespace galtrack
