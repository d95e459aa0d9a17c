#include "common/progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace toolkit {

ProgressBar::ProgressBar(double total, std::string unit, int decimals, bool enabled, unsigned callsPerLook)
    : total_(total),
      unit_(std::move(unit)),
      decimals_(decimals),
      enabled_(enabled && total > 0.0 && isatty(STDERR_FILENO)),
      callsPerLook_(callsPerLook > 0 ? callsPerLook : 1),
      start_(Clock::now()) {}

void ProgressBar::draw(double done) {
  const auto now = Clock::now();
  if (now - start_ < std::chrono::seconds(1) || now - lastDraw_ < std::chrono::milliseconds(200)) return;
  lastDraw_ = now;
  constexpr int kCells = 40;
  const double share = std::clamp(done / total_, 0.0, 1.0);
  const int cells = static_cast<int>(share * kCells);
  char bar[kCells + 1];
  for (int i = 0; i < kCells; ++i) bar[i] = i < cells ? '#' : '-';
  bar[kCells] = '\0';
  std::fprintf(stderr, "\r[%s] %3d%% %.*f/%.*f %s", bar, static_cast<int>(share * 100.0), decimals_, done, decimals_,
               total_, unit_.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace toolkit
