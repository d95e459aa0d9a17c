#include "nav/inav.hpp"

#include <algorithm>
#include <stdexcept>

#include "nav/crc24q.hpp"

namespace galtrack::nav {
namespace {

// Bit positions inside a page part (even: word bits 0..111; odd: word bits 112..127).
constexpr int kEvenOddBit = 0;
constexpr int kAlertBit = 1;
constexpr int kDataStart = 2;
constexpr int kEvenDataBits = 112;
constexpr int kOddDataBits = 16;
constexpr int kEvenCrcBits = 114;  // even/odd, page type, data
constexpr int kOddCrcBits = 82;    // even/odd, page type, data, reserved 1, SAR, spare
constexpr int kOddCrcAt = 82;
constexpr int kCrcBits = 24;

std::array<Bit, inav::kCrcInputBits> crcInput(std::span<const Bit> even, std::span<const Bit> odd) {
  std::array<Bit, inav::kCrcInputBits> in{};
  std::copy_n(even.begin(), kEvenCrcBits, in.begin());
  std::copy_n(odd.begin(), kOddCrcBits, in.begin() + kEvenCrcBits);
  return in;
}

}  // namespace

int inavNominalWordType(std::int64_t page_tow_s) {
  const std::int64_t subframe = page_tow_s / 30;
  const int type = inav::kNominalWords[static_cast<std::size_t>((page_tow_s % 30) / 2)];
  const bool second_almanac_pair = (subframe % 2) == 1;
  return (type == 7 || type == 8) && second_almanac_pair ? type + 2 : type;
}

void buildInavPageParts(std::span<const Bit> word, std::span<Bit> even, std::span<Bit> odd) {
  std::fill(even.begin(), even.end(), Bit{0});
  std::fill(odd.begin(), odd.end(), Bit{0});
  odd[kEvenOddBit] = 1;
  std::copy_n(word.begin(), kEvenDataBits, even.begin() + kDataStart);
  std::copy_n(word.begin() + kEvenDataBits, kOddDataBits, odd.begin() + kDataStart);
  const auto in = crcInput(even, odd);
  writeField(odd, kOddCrcAt, kCrcBits, crc24q(in));
}

bool inavCrcPasses(std::span<const Bit> even, std::span<const Bit> odd) {
  return crc24q(crcInput(even, odd)) == readUnsigned(odd, kOddCrcAt, kCrcBits);
}

bool InavReceiver::push(double prompt) {
  switch (sync_.push(prompt)) {
    case decltype(sync_)::Event::None:
      return false;
    case decltype(sync_)::Event::PartDiscarded:
      ++counters_.parts_discarded;
      counters_.sync_losses = sync_.syncLosses();
      have_even_ = false;
      // A lost page sync may hide lost symbols: the symbol count no longer tells the time.
      if (!sync_.locked()) clock_.clear();
      return false;
    case decltype(sync_)::Event::Part:
      break;
  }
  decodePagePart(sync_.part(), part_, inav::kInterleaverColumns, viterbi_);
  if (part_[kAlertBit] != 0) {
    ++counters_.alert_parts;
    have_even_ = false;
    return false;
  }
  if (part_[kEvenOddBit] == 0) {
    if (have_even_) ++counters_.unpaired_parts;
    even_ = part_;
    even_start_ = sync_.partSyncStart();
    have_even_ = true;
    return false;
  }
  const bool paired = have_even_ && sync_.partSyncStart() == even_start_ + inav::kPageSymbols / 2;
  have_even_ = false;
  if (!paired) {
    ++counters_.unpaired_parts;
    return false;
  }
  return completePage();
}

bool InavReceiver::completePage() {
  if (!inavCrcPasses(even_, part_)) {
    ++counters_.crc_failures;
    return false;
  }
  std::copy_n(even_.begin() + kDataStart, kEvenDataBits, page_.word.begin());
  std::copy_n(part_.begin() + kDataStart, kOddDataBits, page_.word.begin() + kEvenDataBits);
  page_.type = static_cast<int>(readUnsigned(page_.word, 0, kTypeBits));
  page_.start_symbol = even_start_;
  page_.fields = decodeFields(page_.word, inavWordLayout(page_.type));
  takeTime();
  page_.gst = clock_.at(page_.start_symbol);
  ++counters_.pages;
  return true;
}

// Words 0 (when marked valid) and 5 carry WN and TOW, both of the start of their page.
void InavReceiver::takeTime() {
  const bool carries_time = page_.type == 5 || (page_.type == 0 && readUnsigned(page_.word, 6, 2) == 2);
  if (carries_time) setClockFromPage(clock_, page_.fields, page_.start_symbol);
}

void InavReceiver::reset() {
  sync_.reset();
  have_even_ = false;
  clock_.clear();
  ++counters_.resets;
}

InavTransmitter::InavTransmitter(const NavParameters& params, Gst start) : PagedTransmitter(params) {
  std::array<Bit, inav::kWordBits> scratch{};
  for (int type = 0; type <= 6; ++type) encodeFields(params_, type, inavWordLayout(type), scratch);
  begin(start, "I/NAV");
}

void InavTransmitter::buildPage() {
  page_type_ = inavNominalWordType(page_start_.tow_ms / 1000);
  params_.time_valid = 2;
  encodeFields(params_, page_type_, inavWordLayout(page_type_), word_);

  std::array<Bit, inav::kPartBits> even{}, odd{};
  buildInavPageParts(word_, even, odd);
  std::span<std::int8_t> out(levels_);
  for (const auto& part : {even, odd}) {
    out = writeSyncLevels(inav::kSyncPattern, out);
    encodePagePart(part, out.first(inav::kPartSymbols), inav::kInterleaverColumns);
    out = out.subspan(inav::kPartSymbols);
  }
}

}  // namespace galtrack::nav
