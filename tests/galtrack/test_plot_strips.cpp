// How many strips each track plot is drawn in, for the cores a run has and the plots it
// draws at once: a plot alone gets a strip for each core left free, several share them,
// and none gets fewer than one strip or more than one a panel.
#include <gtest/gtest.h>

#include <cstddef>

#include "outputs.hpp"

namespace galtrack {
namespace {

TEST(PlotStrips, TheFreeCoresAreSharedAmongThePlotsDrawnAtOnce) {
  const struct {
    unsigned cores;
    std::size_t plots;
    int strips;
  } cases[] = {
      // One satellite: every core but the two writing its files, up to one a panel.
      {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 2}, {8, 1, 6}, {15, 1, 6},
      // Several share what is left, rounded down.
      {15, 2, 6}, {8, 2, 3}, {15, 4, 3}, {8, 3, 2}, {64, 8, 6},
      // As many plots as cores, or more: one gnuplot a plot.
      {8, 4, 1}, {8, 8, 1}, {15, 8, 1}, {4, 8, 1},
      // Nothing to draw asks for no division.
      {15, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.plots << " plots on " << c.cores << " cores");
    EXPECT_EQ(plotStripsFor(c.cores, c.plots), c.strips);
  }
}

}  // namespace
}  // namespace galtrack
