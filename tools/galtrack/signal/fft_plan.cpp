#include "fft_plan.hpp"

#include <mutex>
#include <new>
#include <stdexcept>

namespace galtrack {

// FFTW's wisdom text of the kept plans, generated from data/fftw/acquisition.wisdom.
extern const char kKeptFftWisdom[];

namespace {

// FFTW's planner, wisdom included, is not thread-safe; executing a plan is.
std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

// What the planner holds; changed only under plannerMutex.
struct PlannerState {
  FftPlanning planning = FftPlanning::Kept;
  bool imported = false;  // the kept wisdom is in FFTW's
  bool refused = false;   // FFTW refused it: another build or CPU
};

PlannerState& state() {
  static PlannerState s;
  return s;
}

// The kept wisdom into FFTW's, unless it is there or FFTW refused it.
void importKept(PlannerState& s) {
  if (s.imported || s.refused) return;
  s.imported = fftwf_import_wisdom_from_string(kKeptFftWisdom) != 0;
  s.refused = !s.imported;
}

// FFTW's estimate takes wisdom where it has some; forgotten, it estimates afresh.
void forgetKept(PlannerState& s) {
  if (!s.imported) return;
  fftwf_forget_wisdom();
  s.imported = false;
}

// FFTW's wisdom in line with the planning asked for; under plannerMutex.
void applyPlanning(PlannerState& s) { s.planning == FftPlanning::Kept ? importKept(s) : forgetKept(s); }

}  // namespace

CBuf allocC(std::size_t n) {
  auto* p = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
  if (!p) throw std::bad_alloc();
  return CBuf(p);
}

FftPlanning setFftPlanning(FftPlanning planning) {
  const std::lock_guard<std::mutex> lock(plannerMutex());
  const FftPlanning before = state().planning;
  state().planning = planning;
  applyPlanning(state());
  return before;
}

FftPlan::FftPlan(int n, fftwf_complex* in, fftwf_complex* out, int direction) {
  const std::lock_guard<std::mutex> lock(plannerMutex());
  PlannerState& s = state();
  applyPlanning(s);
  // Only the measured plans kept, never a measurement now: FFTW_WISDOM_ONLY gives no plan
  // rather than timing one, and the estimate stands in.
  plan_ = s.imported ? fftwf_plan_dft_1d(n, in, out, direction, FFTW_PATIENT | FFTW_WISDOM_ONLY) : nullptr;
  measured_ = plan_ != nullptr;
  if (!plan_) plan_ = fftwf_plan_dft_1d(n, in, out, direction, FFTW_ESTIMATE);
  if (!plan_) throw std::runtime_error("FFTW planning failed");
}

FftPlan::~FftPlan() {
  const std::lock_guard<std::mutex> lock(plannerMutex());
  fftwf_destroy_plan(plan_);
}

}  // namespace galtrack
