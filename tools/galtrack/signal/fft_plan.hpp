// The acquisition's FFTs: one-dimensional complex single-precision transforms, out of
// place, on fftwf_malloc'd arrays (64-bit builds only: FFTW exists only there).
//
// A plan FFTW measures at run time is picked by timing, so the same samples could give
// results differing at float rounding from run to run, and measuring takes seconds. The
// plans are instead taken from measurements kept with the tool (data/fftw/, compiled in)
// where they hold the transform, and otherwise from FFTW's estimate, which is fixed: on
// one machine a search gives the same result every run.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <memory>

namespace galtrack {

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
using CBuf = std::unique_ptr<fftwf_complex[], FftwFree>;
// n complex values, aligned for FFTW's SIMD code; throws std::bad_alloc.
CBuf allocC(std::size_t n);

enum class FftPlanning {
  Kept,      // the kept measured plans where they hold a transform, else FFTW's estimate
  Estimate,  // FFTW's estimate for every transform
};

// How the plans made from now on are chosen (Kept unless told otherwise); plans already
// made stay as they are. Returns the planning before. For comparisons of the two: safe to
// call at any time, but a search planning meanwhile may get plans of either kind.
FftPlanning setFftPlanning(FftPlanning planning);

// Plans made while it lives are chosen as asked; at its end, as before it.
class FftPlanningScope {
 public:
  explicit FftPlanningScope(FftPlanning planning) : before_(setFftPlanning(planning)) {}
  ~FftPlanningScope() { setFftPlanning(before_); }
  FftPlanningScope(const FftPlanningScope&) = delete;
  FftPlanningScope& operator=(const FftPlanningScope&) = delete;

 private:
  FftPlanning before_;
};

class FftPlan {
 public:
  // A transform of n points from `in` to `out` (distinct arrays from allocC), direction
  // FFTW_FORWARD or FFTW_BACKWARD; throws std::runtime_error if FFTW cannot plan it.
  FftPlan(int n, fftwf_complex* in, fftwf_complex* out, int direction);
  ~FftPlan();
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;

  // The arrays it was planned with.
  void execute() const { fftwf_execute(plan_); }
  // Other arrays from allocC, of n values each.
  void execute(fftwf_complex* in, fftwf_complex* out) const { fftwf_execute_dft(plan_, in, out); }
  // From the kept measured plans, not estimated. They name FFTW's SIMD code, and another
  // FFTW build, or a CPU without that SIMD, refuses them all.
  bool measured() const { return measured_; }

 private:
  fftwf_plan plan_;
  bool measured_;
};

}  // namespace galtrack
