// Navigation message decoding: the cost of the Viterbi decoder and of a receiver page, and
// the page error rate of both signals against Eb/N0 on soft symbols with Gaussian noise.
//
// Eb/N0 is per information bit of the rate-1/2 code (two unit-energy symbols per bit,
// noise variance N0/2 per symbol); sync patterns, CRC and tail are not counted out of Eb.
// C/N0 of the data component in dB-Hz maps to it as Eb/N0 = C/N0 - 10 log10(bit rate):
// 125 bit/s on E1-B (-21.0 dB), 25 bit/s on E5a-I (-14.0 dB).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

extern "C" {
#include <fec.h>
}

#include "nav/crc24q.hpp"
#include "nav/fec.hpp"
#include "nav/fnav.hpp"
#include "nav/inav.hpp"

namespace nav = galtrack::nav;

namespace {

std::vector<nav::SoftSymbol> noisyCodeword(int bits, double sigma, std::mt19937& rng) {
  std::vector<nav::Bit> data(static_cast<std::size_t>(bits), 0);
  for (int i = 0; i < bits - nav::kTailBits; ++i) data[static_cast<std::size_t>(i)] = static_cast<nav::Bit>(rng() & 1u);
  std::vector<nav::Bit> symbols(data.size() * 2);
  nav::convolutionalEncode(data, symbols);
  std::normal_distribution<double> noise(0.0, sigma);
  std::vector<double> received;
  for (auto s : symbols) received.push_back((s ? -1.0 : 1.0) + noise(rng));
  std::vector<nav::SoftSymbol> soft(received.size());
  nav::quantiseSymbols(received, soft);
  return soft;
}

void BM_ViterbiBlock(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  std::mt19937 rng(1);
  const auto soft = noisyCodeword(bits, 0.7, rng);
  nav::ViterbiDecoder viterbi;
  std::vector<nav::Bit> out(static_cast<std::size_t>(bits));
  for (auto _ : state) {
    viterbi.decode(soft, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bits_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * bits), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ViterbiBlock)->Arg(120)->Arg(244);

// libfec's decoder on the same block, for the ratio (its SIMD path, 8-bit metrics).
void BM_LibfecViterbiBlock(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  std::mt19937 rng(1);
  const auto soft = noisyCodeword(bits, 0.7, rng);
  std::vector<unsigned char> symbols;
  for (auto s : soft) symbols.push_back(static_cast<unsigned char>(128 - s));
  int polys[2] = {V27POLYB, -V27POLYA};
  set_viterbi27_polynomial(polys);
  void* vp = create_viterbi27(bits - nav::kTailBits);
  std::vector<unsigned char> out(static_cast<std::size_t>(bits + 7) / 8);
  for (auto _ : state) {
    init_viterbi27(vp, 0);
    update_viterbi27_blk(vp, symbols.data(), bits);
    chainback_viterbi27(vp, out.data(), static_cast<unsigned>(bits - nav::kTailBits), 0);
    benchmark::DoNotOptimize(out.data());
  }
  delete_viterbi27(vp);
  state.counters["bits_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * bits), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibfecViterbiBlock)->Arg(120)->Arg(244);

// A receiver fed a clean, locked I/NAV stream: the cost per page (500 symbols, 2 s).
void BM_InavReceiverPage(benchmark::State& state) {
  nav::NavParameters params;
  params.sqrt_a_sqrtm = 5440.5;
  nav::InavTransmitter tx(params, nav::Gst{1300, 0});
  std::vector<double> stream;
  for (int i = 0; i < 64 * nav::inav::kPageSymbols; ++i) stream.push_back(tx.next());
  nav::InavReceiver rx;
  std::size_t at = 0;
  for (auto _ : state) {
    for (int i = 0; i < nav::inav::kPageSymbols; ++i) {
      benchmark::DoNotOptimize(rx.push(stream[at]));
      at = (at + 1) % stream.size();
    }
  }
  state.counters["pages"] = static_cast<double>(rx.counters().pages);
}
BENCHMARK(BM_InavReceiverPage);

// Pages through the page-part chain (encode, interleave, noise, de-interleave, decode,
// CRC) at a known position: the error rate of the code and CRC alone, sync left out.
// PER: pages lost (CRC failed) or wrong; BER: wrong decoded bits among those the CRC covers
// and the CRC; undetected: pages whose CRC passed though wrong.
struct ErrorCount {
  double pages = 0, page_errors = 0, bits = 0, bit_errors = 0, undetected = 0;
};

template <class OnePage>
void pageErrorRate(benchmark::State& state, OnePage onePage) {
  const double ebn0_db = static_cast<double>(state.range(0)) / 10.0;
  const double sigma = std::pow(10.0, -ebn0_db / 20.0);
  std::mt19937 rng(static_cast<unsigned>(state.range(0)) + 17u);
  nav::ViterbiDecoder viterbi;
  ErrorCount count;
  for (auto _ : state) onePage(sigma, rng, viterbi, count);
  state.counters["EbN0_dB"] = ebn0_db;
  state.counters["PER"] = count.page_errors / count.pages;
  state.counters["BER"] = count.bit_errors / count.bits;
  state.counters["undetected"] = count.undetected;
}

template <std::size_t N>
void sendPart(const std::array<nav::Bit, N>& bits, int columns, double sigma, std::mt19937& rng,
              nav::ViterbiDecoder& viterbi, std::array<nav::Bit, N>& decoded) {
  std::array<std::int8_t, 2 * N> levels{};
  nav::encodePagePart(bits, levels, columns);
  std::normal_distribution<double> noise(0.0, sigma);
  std::array<double, 2 * N> received{};
  for (std::size_t i = 0; i < levels.size(); ++i) received[i] = levels[i] + noise(rng);
  nav::decodePagePart(received, decoded, columns, viterbi);
}

template <std::size_t N>
double wrongBits(const std::array<nav::Bit, N>& a, const std::array<nav::Bit, N>& b, std::size_t upto) {
  double n = 0;
  for (std::size_t i = 0; i < upto; ++i) n += a[i] != b[i];
  return n;
}

void BM_InavPageErrorRate(benchmark::State& state) {
  pageErrorRate(state, [](double sigma, std::mt19937& rng, nav::ViterbiDecoder& viterbi, ErrorCount& count) {
    std::array<nav::Bit, nav::inav::kWordBits> word{};
    for (auto& b : word) b = static_cast<nav::Bit>(rng() & 1u);
    std::array<nav::Bit, nav::inav::kPartBits> even{}, odd{}, even_rx{}, odd_rx{};
    nav::buildInavPageParts(word, even, odd);
    sendPart(even, nav::inav::kInterleaverColumns, sigma, rng, viterbi, even_rx);
    sendPart(odd, nav::inav::kInterleaverColumns, sigma, rng, viterbi, odd_rx);
    // Bits under the CRC and the CRC itself: even/odd, page type and data of the even part,
    // the odd part up to the end of its CRC.
    constexpr std::size_t kEvenChecked = 114, kOddChecked = 106;
    const double wrong = wrongBits(even, even_rx, kEvenChecked) + wrongBits(odd, odd_rx, kOddChecked);
    const bool crc_ok = nav::inavCrcPasses(even_rx, odd_rx);
    count.pages += 1;
    count.bits += kEvenChecked + kOddChecked;
    count.bit_errors += wrong;
    count.page_errors += !crc_ok || wrong > 0;
    count.undetected += crc_ok && wrong > 0;
  });
}

void BM_FnavPageErrorRate(benchmark::State& state) {
  pageErrorRate(state, [](double sigma, std::mt19937& rng, nav::ViterbiDecoder& viterbi, ErrorCount& count) {
    std::array<nav::Bit, nav::fnav::kPageBits> page{}, page_rx{};
    for (int i = 0; i < nav::fnav::kCrcInputBits; ++i) page[static_cast<std::size_t>(i)] = static_cast<nav::Bit>(rng() & 1u);
    nav::writeField(page, nav::fnav::kCrcInputBits, 24, nav::crc24q(std::span(page).first(nav::fnav::kCrcInputBits)));
    sendPart(page, nav::fnav::kInterleaverColumns, sigma, rng, viterbi, page_rx);
    const double wrong = wrongBits(page, page_rx, nav::fnav::kPageBits - nav::kTailBits);
    const bool crc_ok = nav::crc24q(std::span(page_rx).first(nav::fnav::kCrcInputBits)) ==
                        nav::readUnsigned(page_rx, nav::fnav::kCrcInputBits, 24);
    count.pages += 1;
    count.bits += nav::fnav::kPageBits - nav::kTailBits;
    count.bit_errors += wrong;
    count.page_errors += !crc_ok || wrong > 0;
    count.undetected += crc_ok && wrong > 0;
  });
}

// The whole receiver on a transmitted stream at a C/N0 (dB-Hz, the data component's, with
// ideal carrier and code tracking): sync search and following, pairing, CRC. Each iteration
// sends one page; PER counts the pages not received among those sent after the first
// received (the lock costs the first ones at any C/N0), wrong the pages received unlike
// the page sent.
template <class Tx, class Rx, class SentBits, class ReceivedBits>
void streamErrorRate(benchmark::State& state, int symbols_per_s, SentBits pageBits, ReceivedBits receivedBits) {
  const double cn0_dbhz = static_cast<double>(state.range(0));
  const int page_symbols = Tx::kPageMs / (1000 / symbols_per_s);
  const double esn0 = std::pow(10.0, (cn0_dbhz - 10.0 * std::log10(symbols_per_s)) / 10.0);
  const double sigma = std::sqrt(1.0 / (2.0 * esn0));
  nav::NavParameters params;
  params.sqrt_a_sqrtm = 5440.5;
  Tx tx(params, nav::Gst{1300, 0});
  Rx rx;
  std::mt19937 rng(static_cast<unsigned>(state.range(0)));
  std::normal_distribution<double> noise(0.0, sigma);
  std::vector<decltype(pageBits(tx))> sent;
  double wrong = 0, first_received = -1, received = 0;
  for (auto _ : state) {
    for (int i = 0; i < page_symbols; ++i) {
      const double level = tx.next();
      if (tx.symbolsIntoPage() == 1) sent.push_back(pageBits(tx));
      if (!rx.push(level + noise(rng))) continue;
      const auto index = static_cast<std::size_t>(rx.page().start_symbol / page_symbols);
      if (first_received < 0) first_received = static_cast<double>(index);
      received += 1;
      wrong += !(index < sent.size() && receivedBits(rx.page()) == sent[index]);
    }
  }
  const double expected = static_cast<double>(sent.size()) - 1.0 - std::max(first_received, 0.0);  // the last is still open
  state.counters["CN0_dBHz"] = cn0_dbhz;
  state.counters["PER"] = expected > 0 ? 1.0 - received / expected : 1.0;
  state.counters["wrong"] = wrong;
  state.counters["first_page"] = first_received;
}

void BM_InavStreamErrorRate(benchmark::State& state) {
  streamErrorRate<nav::InavTransmitter, nav::InavReceiver>(
      state, 250, [](const nav::InavTransmitter& t) { return t.pageWord(); }, [](const nav::InavPage& p) { return p.word; });
}
void BM_FnavStreamErrorRate(benchmark::State& state) {
  streamErrorRate<nav::FnavTransmitter, nav::FnavReceiver>(
      state, 50, [](const nav::FnavTransmitter& t) { return t.pageBits(); }, [](const nav::FnavPage& p) { return p.bits; });
}
BENCHMARK(BM_InavStreamErrorRate)->DenseRange(20, 30, 1)->Iterations(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FnavStreamErrorRate)->DenseRange(12, 22, 1)->Iterations(1000)->Unit(benchmark::kMillisecond);

// Eb/N0 in tenths of a dB, 0 to 6 dB in steps of 0.5 dB; a fixed number of pages per point.
BENCHMARK(BM_InavPageErrorRate)->DenseRange(0, 60, 5)->Iterations(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FnavPageErrorRate)->DenseRange(0, 60, 5)->Iterations(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
