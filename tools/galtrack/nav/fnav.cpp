#include "nav/fnav.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "nav/crc24q.hpp"

namespace galtrack::nav {
namespace {
constexpr int kCrcAt = fnav::kCrcInputBits;
constexpr int kCrcBits = 24;
}  // namespace

SecondaryCodeSync::SecondaryCodeSync(std::span<const float> chips) {
  if (chips.size() != static_cast<std::size_t>(kChips))
    throw std::invalid_argument("secondary code sync needs 20 chips");
  for (int i = 0; i < kChips; ++i) {
    const float c = chips[static_cast<std::size_t>(i)];
    if (c != 1.0f && c != -1.0f) throw std::invalid_argument("secondary code chips must be +1 or -1");
    chips_[static_cast<std::size_t>(i)] = c;
  }
}

double SecondaryCodeSync::correlation() const {
  double sum = 0.0;
  for (int j = 0; j < kChips; ++j)
    sum += chips_[static_cast<std::size_t>(j)] * ring_[static_cast<std::size_t>((count_ - kChips + j) % kChips)];
  return sum;
}

bool SecondaryCodeSync::push(double prompt) {
  ring_[static_cast<std::size_t>(count_ % kChips)] = prompt;
  ++count_;
  if (count_ - search_start_ < kChips) return false;
  const double corr = correlation();
  const int at = static_cast<int>(count_ % kChips);
  if (phase_ < 0) {
    energy_[static_cast<std::size_t>(at)] += std::fabs(corr);
    if (count_ - search_start_ < static_cast<std::int64_t>(kSearchSymbols + 1) * kChips - 1) return false;
    phase_ = static_cast<int>(std::max_element(energy_.begin(), energy_.end()) - energy_.begin());
  }
  if (at != phase_) return false;
  symbol_ = corr;
  symbol_start_ = count_ - kChips;
  return true;
}

void SecondaryCodeSync::reset() {
  phase_ = -1;
  energy_.fill(0.0);
  search_start_ = count_;
}

int fnavNominalPageType(std::int64_t page_tow_s) {
  const std::int64_t subframe = page_tow_s / 50;
  const int slot = static_cast<int>((page_tow_s % 50) / 10);
  if (slot < 4) return slot + 1;
  return subframe % 2 == 0 ? 5 : 6;
}

void buildFnavPage(const NavParameters& params, int type, std::span<Bit> page) {
  std::fill(page.begin(), page.end(), Bit{0});
  encodeFields(params, type, fnavPageLayout(type), page.first(fnav::kCrcInputBits));
  writeField(page, kCrcAt, kCrcBits, crc24q(page.first(fnav::kCrcInputBits)));
}

bool FnavReceiver::push(double symbol) {
  switch (sync_.push(symbol)) {
    case decltype(sync_)::Event::None:
      return false;
    case decltype(sync_)::Event::PartDiscarded:
      ++counters_.parts_discarded;
      counters_.sync_losses = sync_.syncLosses();
      // A lost page sync may hide lost symbols: the symbol count no longer tells the time.
      if (!sync_.locked()) clock_.clear();
      return false;
    case decltype(sync_)::Event::Part:
      break;
  }
  std::array<Bit, fnav::kPageBits> bits{};
  decodePagePart(sync_.part(), bits, fnav::kInterleaverColumns, viterbi_);
  if (crc24q(std::span(bits).first(fnav::kCrcInputBits)) != readUnsigned(bits, kCrcAt, kCrcBits)) {
    ++counters_.crc_failures;
    return false;
  }
  page_.bits = bits;
  page_.type = static_cast<int>(readUnsigned(bits, 0, kTypeBits));
  page_.start_symbol = sync_.partSyncStart();
  page_.fields = decodeFields(bits, fnavPageLayout(page_.type));
  takeTime();
  page_.gst = clock_.at(page_.start_symbol);
  ++counters_.pages;
  return true;
}

// Page types 1 to 3 carry WN and TOW of the start of their page.
void FnavReceiver::takeTime() {
  if (page_.type >= 1 && page_.type <= 3) setClockFromPage(clock_, page_.fields, page_.start_symbol);
}

void FnavReceiver::reset() {
  sync_.reset();
  clock_.clear();
  ++counters_.resets;
}

bool FnavPromptReceiver::push(double prompt) {
  if (!code_.push(prompt)) return false;
  if (base_prompt_ < 0) {
    base_prompt_ = code_.symbolStartPrompt();
    base_symbol_ = symbols_;
  }
  ++symbols_;
  return pages_.push(code_.symbol());
}

void FnavPromptReceiver::reset() {
  code_.reset();
  pages_.reset();
  base_prompt_ = -1;
}

std::int64_t FnavPromptReceiver::promptOfSymbol(std::int64_t symbol) const {
  return base_prompt_ + (symbol - base_symbol_) * SecondaryCodeSync::kChips;
}

std::optional<Gst> FnavPromptReceiver::gstAtPrompt(std::int64_t prompt) const {
  if (base_prompt_ < 0) return std::nullopt;
  const std::int64_t offset = prompt - base_prompt_;
  std::int64_t symbols = offset / SecondaryCodeSync::kChips;
  std::int64_t chip = offset % SecondaryCodeSync::kChips;
  if (chip < 0) {
    chip += SecondaryCodeSync::kChips;
    --symbols;
  }
  const auto at_symbol = pages_.gstAtSymbol(base_symbol_ + symbols);
  if (!at_symbol) return std::nullopt;
  return addMs(*at_symbol, chip * (fnav::kSymbolMs / SecondaryCodeSync::kChips));
}

FnavTransmitter::FnavTransmitter(const NavParameters& params, Gst start) : PagedTransmitter(params) {
  for (int type = 1; type <= 4; ++type) buildFnavPage(params_, type, bits_);
  begin(start, "F/NAV");
}

void FnavTransmitter::buildPage() {
  page_type_ = fnavNominalPageType(page_start_.tow_ms / 1000);
  buildFnavPage(params_, page_type_, bits_);
  std::span<std::int8_t> out = writeSyncLevels(fnav::kSyncPattern, std::span(levels_));
  encodePagePart(bits_, out, fnav::kInterleaverColumns);
}

}  // namespace galtrack::nav
