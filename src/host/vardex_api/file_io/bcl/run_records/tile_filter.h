// Tile filters: the pattern language of --tiles and --exclude-tiles over
// tile names such as "1_1101" (lane, '_', four-digit tile number) or
// "1_11101" (five digits: surface, swath, section, two tile digits).
//
// Grammar (no blanks): expression = term { "+" term };
// term = lane-part | lane-part "_" tile-part | tile-part;
// lane-part = "s_" selector; tile-part = four selectors (five with
// five-digit names); selector = digit | "[" digit "-" digit "]".
//
// A tile stays when it matches at least one include term (if any were given)
// and no exclude term; every term must match at least one tile. Parse errors
// and unmatched terms are logged to the customer log and raised as
// Assertion. All functions are pure apart from that logging and are safe on
// any thread for data no other thread changes.
#pragma once

#include <string>
#include <vector>

// One term of an expression. Position 0 is the lane, positions 1 to 5 the
// digits of the tile number from the left; -1 means any value. Lower and
// upper bound of a position are set together.
struct tile_range_t {
  explicit tile_range_t(bool fiveDigitTiles = false) : fiveDigit(fiveDigitTiles) {}

  int begin[6] = {-1, -1, -1, -1, -1, -1};
  int end[6] = {-1, -1, -1, -1, -1, -1};
  std::string expression;  // the term as written
  bool fiveDigit = false;  // position 5 takes part only when set
};

// Appends one term per '+'-separated part of `expression`; raises Assertion
// ("tiles regular expression is ill-formed starting at '...'" or the range
// error) on a malformed expression.
void parse_tile_re(const std::string& expression, std::vector<tile_range_t>& terms, bool fiveDigitTiles);

// Removes from `tiles`, in place and keeping the order of the rest, every
// tile that matches no include term (when there are include terms) or some
// exclude term. Logs every term that matched nothing, then raises Assertion
// "Every tile regular expression specified must match at least one tile".
void FilterTileList(std::vector<std::string>& tiles, const std::vector<tile_range_t>& includes,
                    const std::vector<tile_range_t>& excludes);

// True when any term names a lane.
[[nodiscard]] bool TileListHasLaneSpecifiers(const std::vector<tile_range_t>& terms);

// The parser's syntax check: on a false condition logs the ill-formed error
// with `position` and raises Assertion.
void re_check(bool condition, const std::string& position);

// The matching step of FilterTileList: `matched` becomes one flag per term,
// set when the term matched some tile; a tile is removed when it matched a
// term and removeOnMatch is set, or matched none and removeOnMatch is clear.
void check_list(std::vector<std::string>& tiles, const std::vector<tile_range_t>& terms, std::vector<int>& matched,
                bool removeOnMatch);

// Whether one term matches one tile name (lane digit at 0, tile digits from 2).
[[nodiscard]] bool tile_matches(const tile_range_t& term, const std::string& tile);

// One RunInfo.xml tile name taken apart, so that tiles walked from the flow
// cell's layout can be matched with five-digit names too: "1_1101" gives
// lane 1, surface 1, swath 1, tile 1 and section -2; with five-digit naming
// "2_12305" gives lane 2, surface 1, swath 2, section 3, tile 5.
struct tile_name_t {
  int lane = -2;
  int surface = -2;
  int swath = -2;
  int section = -2;
  int tile = -2;
};
// False (and `out` unchanged) for a name that is not a lane number, '_' and
// exactly four (five with fiveDigitTiles) digits.
[[nodiscard]] bool parse_tile_name(const std::string& name, bool fiveDigitTiles, tile_name_t& out);
