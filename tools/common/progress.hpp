// The progress bar both tools draw on standard error: only when it is a terminal, only
// once a run has lasted a second, and redrawn a few times a second at most.
#pragma once

#include <chrono>
#include <string>

namespace toolkit {

class ProgressBar {
 public:
  // `total` in `unit` ("steps", "s"), shown with `decimals` digits after the point.
  // The clock is read every `callsPerLook` calls of show(): a caller that calls it every
  // few nanoseconds passes a large number.
  ProgressBar(double total, std::string unit, int decimals, bool enabled = true, unsigned callsPerLook = 1);
  ~ProgressBar() { clear(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void show(double done) {
    if (enabled_ && ++calls_ % callsPerLook_ == 0) draw(done);
  }
  // Erases the bar, if drawn.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  void draw(double done);

  double total_;
  std::string unit_;
  int decimals_;
  bool enabled_;
  unsigned callsPerLook_;
  unsigned calls_ = 0;
  Clock::time_point start_;
  Clock::time_point lastDraw_{};
  bool drawn_ = false;
};

}  // namespace toolkit
