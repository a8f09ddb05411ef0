/*
 * Tests tile selection. parse_tile_re turns a '+'-separated expression into tile_range_t terms
 * with a bound pair per name field, -1 where a field is not constrained. tile_matches compares one
 * term with a tile name. FilterTileList keeps the tiles any include term matches, then drops those
 * an exclude term matches. It reports every term that matched nothing before raising a single
 * Assertion. parse_tile_name splits a name into lane, surface, swath, optional section and tile.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_records_test_util.h"
#include "vardex_api/file_io/bcl/run_records/tile_filter.h"

namespace {

using run_records_test::AssertionMessage;
using run_records_test::EndsWith;

// Builds 48 tiles per lane (2 surfaces × 2 swaths × 12 tiles) in lane, surface, swath, tile order.
// Lane 2, surface 1, swath 2, tile 5 gives "2_1205", or "2_12105" with five digits, where section
// 1 is inserted.
std::vector<std::string> AllTiles(int lanes, bool fiveDigit) {
  std::vector<std::string> tiles;
  for (int lane = 1; lane <= lanes; ++lane)
    for (int surface = 1; surface <= 2; ++surface)
      for (int swath = 1; swath <= 2; ++swath)
        for (int tile = 1; tile <= 12; ++tile) {
          // The longest name possible here fits easily in 32 bytes.
          char name[32];
          if (fiveDigit) {
            std::snprintf(name, sizeof name, "%d_%d%d1%02d", lane, surface, swath, tile);
          } else {
            std::snprintf(name, sizeof name, "%d_%d%d%02d", lane, surface, swath, tile);
          }
          tiles.push_back(name);
        }
  return tiles;
}

// An empty string skips parsing because parse_tile_re refuses empty text, as the first ill-formed
// case shows; no terms on a side means no filtering on that side. `tiles` is taken by value and
// the filtered copy is returned.
std::vector<std::string> Filter(const std::string& include, const std::string& exclude, std::vector<std::string> tiles,
                                bool fiveDigit = false) {
  std::vector<tile_range_t> inc, exc;
  if (!include.empty()) parse_tile_re(include, inc, fiveDigit);
  if (!exclude.empty()) parse_tile_re(exclude, exc, fiveDigit);
  FilterTileList(tiles, inc, exc);
  return tiles;
}

TEST(TileFilter, Selections) {
  const std::vector<std::string> tiles = AllTiles(3, false);
  // A term without "s_" matches that tile name in every lane.
  EXPECT_EQ(Filter("1101", "", tiles), (std::vector<std::string>{"1_1101", "2_1101", "3_1101"}));
  const std::vector<std::string> lane2 = Filter("s_2", "", tiles);
  EXPECT_EQ(lane2.size(), 48u);
  for (const std::string& t : lane2) EXPECT_EQ(t[0], '2');

  // Lanes 1-2, surface 1, swaths 1-2, tiles 01-09: 2 × 2 × 9 = 36. Index 8 is the last tile of
  // lane 1 swath 1, and index 9 is the first of swath 2.
  const std::vector<std::string> ranged = Filter("s_[1-2]_1[1-2]0[1-9]", "", tiles);
  ASSERT_EQ(ranged.size(), 36u);  // 2 lanes x 2 swaths x 9 tiles, order kept
  EXPECT_EQ(ranged.front(), "1_1101");
  EXPECT_EQ(ranged[8], "1_1109");
  EXPECT_EQ(ranged[9], "1_1201");
  EXPECT_EQ(ranged.back(), "2_1209");

  // Include terms are combined as a union, then the exclude removes lanes 2 and 3.
  EXPECT_EQ(Filter("1101+2212", "s_[2-3]", tiles), (std::vector<std::string>{"1_1101", "1_2212"}));
  EXPECT_EQ(Filter("", "s_1+s_2+s_3", tiles), std::vector<std::string>{});  // empty result is left to the caller
}

TEST(TileFilter, TermsKeepTheirText) {
  std::vector<tile_range_t> terms;
  parse_tile_re("1101+1102+s_3+s_[1-4]_2[1-3]05", terms, false);
  ASSERT_EQ(terms.size(), 4u);
  EXPECT_EQ(terms[0].expression, "1101");
  EXPECT_EQ(terms[1].expression, "1102");
  EXPECT_EQ(terms[2].expression, "s_3");
  EXPECT_EQ(terms[3].expression, "s_[1-4]_2[1-3]05");
  // Field 0 is the lane, 1 the surface and 2 the swath. "s_3" bounds only the lane, "1101" leaves
  // the lane open, and field 5 stays unbounded in a four-digit term.
  EXPECT_EQ(terms[3].begin[0], 1);
  EXPECT_EQ(terms[3].end[0], 4);
  EXPECT_EQ(terms[3].begin[2], 1);
  EXPECT_EQ(terms[3].end[2], 3);
  EXPECT_EQ(terms[2].begin[1], -1);
  EXPECT_EQ(terms[0].begin[0], -1);
  EXPECT_EQ(terms[0].begin[5], -1);
  EXPECT_TRUE(TileListHasLaneSpecifiers(terms));
  terms.erase(terms.begin() + 2, terms.end());
  // Once the two "s_" terms are erased, no lane bound remains.
  EXPECT_FALSE(TileListHasLaneSpecifiers(terms));
}

TEST(TileFilter, IllFormedExpressions) {
  struct Case {
    std::string expression;
    bool fiveDigit;
    std::string explanation;
  };
  const std::string ill = "tiles regular expression is ill-formed starting at ";
  // The quoted text is where parsing stopped: sometimes the whole term, sometimes only the stray
  // character. An empty parameter and a trailing '+' get placeholders. Ranges need the form [a-b]
  // inside square brackets. The number of digit selectors must equal the naming's digit count,
  // four or five. Reversed ranges get their own message.
  const Case cases[] = {
      {"", false, ill + "'(parameter is empty)'\n"},
      {"110", false, ill + "'110'\n"},
      {"s1101", false, ill + "'s1101'\n"},
      {"1101+", false, ill + "'(no expression after +)'\n"},
      {"1101+s_1_11", false, ill + "'s_1_11'\n"},
      {"1101x", false, ill + "'x'\n"},   // wrong character after a complete term
      {"s_1x", false, ill + "'s_1x'\n"},
      {"1[1-]01", false, ill + "'1[1-]01'\n"},
      {"1[12]01", false, ill + "'1[12]01'\n"},
      {"1[1-2)01", false, ill + "'1[1-2)01'\n"},
      {"s_a", false, ill + "'s_a'\n"},
      {"1101 ", false, ill + "' '\n"},
      {"1101", true, ill + "'1101'\n"},    // five-digit names need five selectors
      {"11101", false, ill + "'1'\n"},    // four-digit names: the fifth digit is a stray character
      {"11[3-1]1", false, "Expression range cannot go from larger to smaller value at '11[3-1]1'\n"},
      {"1101+s_[2-1]", false, "Expression range cannot go from larger to smaller value at 's_[2-1]'\n"},
  };
  for (const Case& c : cases) {
    std::vector<tile_range_t> terms;
    const std::string m = AssertionMessage([&] { parse_tile_re(c.expression, terms, c.fiveDigit); });
    EXPECT_TRUE(EndsWith(m, c.explanation)) << "'" << c.expression << "': " << m;
    EXPECT_NE(m.find("Assertion failed in "), std::string::npos) << m;
  }
  std::vector<tile_range_t> terms;
  const std::string m = AssertionMessage([&] { parse_tile_re("1101x", terms, false); });
  // Ill-formed text and reversed ranges carry different condition texts.
  EXPECT_NE(m.find(" -- condition -- "), std::string::npos) << m;
  const std::string r = AssertionMessage([&] { parse_tile_re("11[3-1]1", terms, false); });
  EXPECT_NE(r.find(" -- *begin <= *end -- "), std::string::npos) << r;
}

TEST(TileFilter, FiveDigitNames) {
  const std::vector<std::string> tiles = AllTiles(2, true);
  // The lane plus five digits selects exactly one tile.
  EXPECT_EQ(Filter("s_2_11101", "", tiles, true), std::vector<std::string>{"2_11101"});
  // Surface 1, swath 2, section 1, tiles 01-02, in both lanes: four names.
  EXPECT_EQ(Filter("1210[1-2]", "", tiles, true),
            (std::vector<std::string>{"1_12101", "1_12102", "2_12101", "2_12102"}));
  // A four-digit term never tests a fifth digit.
  std::vector<tile_range_t> four;
  parse_tile_re("1101", four, false);
  // Only the first four digits are compared, so the trailing 9 is ignored.
  EXPECT_TRUE(tile_matches(four[0], "1_11019"));
}

TEST(TileFilter, LanesOfMoreThanOneDigitAreNotMistakenForOthers) {
  std::vector<tile_range_t> terms;
  parse_tile_re("s_1_1101", terms, false);
  EXPECT_TRUE(tile_matches(terms[0], "1_1101"));
  EXPECT_FALSE(tile_matches(terms[0], "12_1101"));
  // With too few digits, no digit bound can be met.
  EXPECT_FALSE(tile_matches(terms[0], "1_11"));  // too short a name matches no digit bound
  EXPECT_FALSE(tile_matches(terms[0], "x_1101"));
}

TEST(TileFilter, UnmatchedTermsAreAllReportedThenRaised) {
  const std::vector<std::string> tiles = AllTiles(2, false);
  testing::internal::CaptureStderr();
  // With two lanes, "s_3_1101" and "s_4" match nothing, while "1101" matches and must not be
  // reported. Both failures appear on stderr before the one Assertion.
  const std::string m = AssertionMessage([&] { Filter("s_3_1101+1101", "s_4", tiles); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(EndsWith(m, " -- false -- Every tile regular expression specified must match at least one tile")) << m;
  EXPECT_NE(err.find("ERROR: '--tiles' range 's_3_1101' does not match any tiles in the RunInfo.xml tile list\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ERROR: '--exclude-tiles' range 's_4' does not match any tiles in the RunInfo.xml tile list as "
                     "filtered by '--tiles'\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("'1101'"), std::string::npos) << err;

  // An exclude term whose tiles the include terms already removed.
  testing::internal::CaptureStderr();
  (void)AssertionMessage([&] { Filter("s_1", "s_2", tiles); });
  // The include keeps only lane 1, so the lane 2 exclude finds nothing and its message gains the
  // "as filtered by '--tiles'" suffix.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("range 's_2' does not match any tiles in the RunInfo.xml "
                                                        "tile list as filtered by '--tiles'\n"),
            std::string::npos);
  // Without include terms there is no suffix.
  testing::internal::CaptureStderr();
  (void)AssertionMessage([&] { Filter("", "s_5", tiles); });
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "ERROR: '--exclude-tiles' range 's_5' does not match any tiles in the RunInfo.xml tile list\n"),
            std::string::npos);
}

TEST(TileFilter, EmptyRunInfoTileListSkipsTheFilters) {
  std::vector<std::string> none;
  // With an empty list nothing is checked, so terms that match nothing raise no error.
  EXPECT_EQ(Filter("s_3_1101", "s_4", none), std::vector<std::string>{});
}

TEST(TileFilter, CheckListMarksMatchedTerms) {
  std::vector<std::string> tiles = {"1_1101", "1_1102", "2_1101"};
  std::vector<tile_range_t> terms;
  parse_tile_re("1101+s_3", terms, false);
  std::vector<int> matched = {7, 7, 7};
  // `matched` is resized to one entry per term, set to 1 or 0. With the last argument true, tiles
  // matched by a term are removed from the list, leaving only 1_1102.
  check_list(tiles, terms, matched, true);
  EXPECT_EQ(matched, (std::vector<int>{1, 0}));
  EXPECT_EQ(tiles, std::vector<std::string>{"1_1102"});
}

}  // namespace

namespace {

TEST(TileFilter, TileNamesTakenApart) {
  tile_name_t t;
  // A four-digit name has no section, which is left at -2.
  ASSERT_TRUE(parse_tile_name("1_1101", false, t));
  EXPECT_EQ(t.lane, 1);
  EXPECT_EQ(t.surface, 1);
  EXPECT_EQ(t.swath, 1);
  EXPECT_EQ(t.section, -2);
  EXPECT_EQ(t.tile, 1);
  // Five digits are refused when four-digit naming is asked for.
  EXPECT_FALSE(parse_tile_name("12_22399", false, t));
  // 12305 splits as surface 1, swath 2, section 3, tile 05.
  ASSERT_TRUE(parse_tile_name("2_12305", true, t));
  EXPECT_EQ(t.lane, 2);
  EXPECT_EQ(t.surface, 1);
  EXPECT_EQ(t.swath, 2);
  EXPECT_EQ(t.section, 3);
  EXPECT_EQ(t.tile, 5);
  ASSERT_TRUE(parse_tile_name("12_2399", false, t));
  EXPECT_EQ(t.lane, 12);
  EXPECT_EQ(t.tile, 99);
  // Each bad name is refused, and a fresh tile_name_t still shows lane -2 afterwards.
  for (const char* bad : {"", "_1101", "1_110", "1_1101x", "a_1101", "11101", "1_11a1"}) {
    tile_name_t u;
    EXPECT_FALSE(parse_tile_name(bad, false, u)) << bad;
    EXPECT_EQ(u.lane, -2);
  }
  // A four-digit name is refused under five-digit naming.
  EXPECT_FALSE(parse_tile_name("1_1101", true, t));
}

}  // namespace
