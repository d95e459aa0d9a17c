// Drives a transmitter's symbols through impairments into a receiver and keeps both sides'
// pages, so that every received page can be checked against the page sent at its symbol.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "nav/gst.hpp"
#include "nav_fixture.hpp"

namespace navtest {

template <class Bits>
struct SentPage {
  int type;
  Bits bits;
  galtrack::nav::Gst start;
};

template <class Bits>
struct ReceivedPage {
  int type;
  Bits bits;
  std::int64_t tx_start;  // transmitter symbol index of the page's first symbol
  std::optional<galtrack::nav::Gst> gst;
};

// Per transmitter symbol: whether it reaches the receiver, and a factor on its level.
struct Impairment {
  std::function<bool(std::int64_t)> dropped = [](std::int64_t) { return false; };
  std::function<double(std::int64_t)> factor = [](std::int64_t) { return 1.0; };
  std::function<void(std::int64_t)> before = [](std::int64_t) {};  // e.g. a reset
};

template <class Tx, class Rx, class Bits>
struct StreamRun {
  std::map<std::int64_t, SentPage<Bits>> sent;  // by transmitter symbol index of the page start
  std::vector<ReceivedPage<Bits>> received;
  std::vector<std::int64_t> tx_of_rx;  // transmitter index of every received symbol
};

// sentBits/receivedBits pick the word (I/NAV) or page bits (F/NAV) from either side.
template <class Bits, class Tx, class Rx, class SentBits, class ReceivedBits>
StreamRun<Tx, Rx, Bits> runStream(Tx& tx, Rx& rx, std::int64_t symbols, NoisyChannel channel, const Impairment& imp,
                                  SentBits sentBits, ReceivedBits receivedBits) {
  StreamRun<Tx, Rx, Bits> run;
  for (std::int64_t i = 0; i < symbols; ++i) {
    const double level = tx.next();
    if (tx.symbolsIntoPage() == 1) run.sent[i] = {tx.pageType(), sentBits(tx), tx.pageStart()};
    imp.before(i);
    if (imp.dropped(i)) continue;
    run.tx_of_rx.push_back(i);
    if (rx.push(channel(level * imp.factor(i)))) {
      const auto& page = rx.page();
      run.received.push_back({page.type, receivedBits(page), run.tx_of_rx[static_cast<std::size_t>(page.start_symbol)], page.gst});
    }
  }
  return run;
}

// Every received page is the page sent at its symbol, with the type, bits and time sent.
template <class Run>
void expectOnlySentPages(const Run& run) {
  for (const auto& r : run.received) {
    const auto it = run.sent.find(r.tx_start);
    ASSERT_NE(it, run.sent.end()) << "a page received at symbol " << r.tx_start << " where none started";
    EXPECT_EQ(r.type, it->second.type) << "at symbol " << r.tx_start;
    EXPECT_EQ(r.bits, it->second.bits) << "at symbol " << r.tx_start;
    if (r.gst) {
      EXPECT_EQ(*r.gst, it->second.start) << "at symbol " << r.tx_start;
    }
  }
}

}  // namespace navtest
