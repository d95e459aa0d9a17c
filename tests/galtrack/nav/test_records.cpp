// The ephemeris set is complete only when its four types share one issue of data; the
// records carry time, type, bits and fields with units.
#include <gtest/gtest.h>

#include "nav/ephemeris.hpp"
#include "nav/records.hpp"
#include "nav_fixture.hpp"

namespace nav = galtrack::nav;

namespace {

nav::DecodedFields inavWord(const nav::NavParameters& params, int type) {
  std::array<nav::Bit, nav::inav::kWordBits> word{};
  nav::encodeFields(params, type, nav::inavWordLayout(type), word);
  return nav::decodeFields(word, nav::inavWordLayout(type));
}

TEST(EphemerisAssembler, CompletesOnlyWhenFourTypesShareOneIssueOfData) {
  auto old_issue = navtest::syntheticEphemeris();
  auto new_issue = old_issue;
  new_issue.iod_nav = 78;
  new_issue.sqrt_a_sqrtm += 1.0;
  nav::EphemerisAssembler eph;
  EXPECT_FALSE(eph.accept(inavWord(old_issue, 1)));
  EXPECT_FALSE(eph.accept(inavWord(old_issue, 5)));  // not part of the set
  EXPECT_FALSE(eph.accept(inavWord(old_issue, 2)));
  EXPECT_FALSE(eph.accept(inavWord(old_issue, 3)));
  EXPECT_FALSE(eph.accept(inavWord(new_issue, 4)));
  EXPECT_FALSE(eph.complete().has_value());
  EXPECT_FALSE(eph.accept(inavWord(new_issue, 1)));
  EXPECT_FALSE(eph.accept(inavWord(new_issue, 2)));
  EXPECT_TRUE(eph.accept(inavWord(new_issue, 3)));
  ASSERT_TRUE(eph.complete().has_value());
  EXPECT_EQ(eph.complete()->iod_nav, 78);
  EXPECT_EQ(eph.complete()->sqrt_a_sqrtm, new_issue.sqrt_a_sqrtm);
  EXPECT_EQ(eph.complete()->ai0_sfu, old_issue.ai0_sfu);
  EXPECT_FALSE(eph.accept(inavWord(new_issue, 3)));  // a repeat completes nothing new
  EXPECT_TRUE(eph.complete().has_value());
}

TEST(Records, PageLineHasTimeTypeHexAndFieldsWithUnits) {
  nav::InavPage page;
  const auto params = navtest::syntheticEphemeris();
  nav::encodeFields(params, 1, nav::inavWordLayout(1), page.word);
  page.type = 1;
  page.fields = nav::decodeFields(page.word, nav::inavWordLayout(1));
  auto unknown_time = nav::pageRecord(11, page);
  EXPECT_TRUE(unknown_time["wn"].is_null());
  EXPECT_TRUE(unknown_time["tow"].is_null());
  page.gst = nav::Gst{1300, 86402000};
  const auto j = nav::pageRecord(11, page);
  EXPECT_EQ(j["prn"], 11);
  EXPECT_EQ(j["signal"], "e1");
  EXPECT_EQ(j["wn"], 1300);
  EXPECT_EQ(j["tow"], 86402.0);
  EXPECT_EQ(j["type"], 1);
  const std::string hex = j["hex"];
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.substr(0, 4), "044D");  // type 1 (000001), then IODnav 77 (0001001101)
  EXPECT_EQ(j["fields"]["sqrtA"]["value"], params.sqrt_a_sqrtm);
  EXPECT_EQ(j["fields"]["sqrtA"]["unit"], "m^0.5");
  EXPECT_FALSE(j["fields"]["IODnav"].contains("unit"));
  EXPECT_FALSE(j["fields"].contains("spare"));

  nav::FnavPage fpage;
  nav::buildFnavPage(params, 2, fpage.bits);
  EXPECT_EQ(nav::pageRecord(11, fpage)["hex"].get<std::string>().size(), 61u);
  EXPECT_EQ(nav::pageRecord(11, fpage)["signal"], "e5a");
}

TEST(Records, EphemerisHoldsTheSignalsOwnFields) {
  const auto params = navtest::syntheticEphemeris();
  const auto e1 = nav::ephemerisRecord(params, nav::NavSignal::E1);
  EXPECT_EQ(e1["af0"]["value"], params.af0_s);
  EXPECT_EQ(e1["af0"]["unit"], "s");
  EXPECT_TRUE(e1.contains("BGD_E1E5b"));
  EXPECT_TRUE(e1.contains("SISA_E1E5b"));
  EXPECT_FALSE(e1.contains("SISA_E1E5a"));
  EXPECT_FALSE(e1.contains("TOW"));
  const auto e5a = nav::ephemerisRecord(params, nav::NavSignal::E5a);
  EXPECT_TRUE(e5a.contains("SISA_E1E5a"));
  EXPECT_FALSE(e5a.contains("BGD_E1E5b"));
  EXPECT_EQ(e5a["M0"]["value"], params.m0_sc);
}

}  // namespace
