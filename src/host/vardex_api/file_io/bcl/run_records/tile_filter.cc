/*
 * Parses tile expressions into tile_range_t terms and uses them to narrow the RunInfo.xml tile
 * list. An expression is terms joined by '+'. Each term is an optional "s_" lane selector,
 * followed either by the end of the term or by '_' and one selector per tile digit (four, or five
 * for five-digit tiles). A selector is a digit or a "[a-b]" range of digits. FilterTileList
 * applies the include terms and then the exclude terms, and raises when any term matched no tile.
 * parse_tile_name and tile_matches share the lane and digit readers that split names such as
 * "1_2104".
 */
#include "vardex_api/file_io/bcl/run_records/tile_filter.h"

#include "infra/util/customer_log.h"
#include "infra/util/vardex_exception.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/tile_filter.cc";
}  // namespace

namespace {

// The parse position within one expression.
struct Cursor {
  // A reference to the caller's expression, which must outlive the cursor. termStart marks where
  // the current term began, so errors quote from there to the end.
  const std::string& text;
  size_t pos;
  size_t termStart;

  bool at_end() const { return pos >= text.size(); }
  // Gives '\0' at the end, so the digit and bracket checks fail with a message instead of reading
  // past the text.
  char peek() const { return at_end() ? '\0' : text[pos]; }
  std::string from_term() const { return text.substr(termStart); }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one selector into position `slot` of the term.
void read_selector(Cursor& c, tile_range_t& term, int slot) {
  // A single digit sets both bounds. "[2-5]" gives 2 and 5. Bounds are one digit each, so "[1-12]"
  // fails at the ']' check, and the lane selector cannot name lanes above 9.
  if (is_digit(c.peek())) {
    term.begin[slot] = term.end[slot] = c.peek() - '0';
    ++c.pos;
    return;
  }
  re_check(c.peek() == '[', c.from_term());
  ++c.pos;
  re_check(is_digit(c.peek()), c.from_term());
  const int* begin = &term.begin[slot];
  term.begin[slot] = c.peek() - '0';
  ++c.pos;
  re_check(c.peek() == '-', c.from_term());
  ++c.pos;
  re_check(is_digit(c.peek()), c.from_term());
  const int* end = &term.end[slot];
  term.end[slot] = c.peek() - '0';
  ++c.pos;
  re_check(c.peek() == ']', c.from_term());
  ++c.pos;
  // Refuses a reversed range such as "[5-2]".
  CLOG_ASSERT_AT(kSourceUnit, 42, *begin <= *end,
                 "Expression range cannot go from larger to smaller value at '%s'\n", c.from_term().c_str());
}

// Value of one tile-name digit after the lane's '_', or -1 when the name
// has no such digit.
int tile_digit(const std::string& tile, size_t underscore, int position) {
  // Positions count from the underscore. In "1_2104", position 1 is '2' and position 4 is '4'.
  const size_t at = underscore + static_cast<size_t>(position);
  if (underscore == std::string::npos || at >= tile.size() || !is_digit(tile[at])) return -1;
  return tile[at] - '0';
}

// The lane number before the '_' (names from RunInfo.xml may carry lanes of
// more than one digit), or -1 when the name has none.
int tile_lane(const std::string& tile, size_t underscore) {
  // Nine lane digits at most keep the value below INT_MAX. An underscore at the start means the
  // name has no lane.
  if (underscore == std::string::npos || underscore == 0 || underscore > 9) return -1;
  int lane = 0;
  for (size_t i = 0; i < underscore; ++i) {
    if (!is_digit(tile[i])) return -1;
    lane = lane * 10 + (tile[i] - '0');
  }
  return lane;
}

bool in_bounds(const tile_range_t& term, int slot, int value) {
  // A slot whose begin is -1 accepts anything. Otherwise a missing digit (-1) fails, since every
  // bound is a digit.
  if (term.begin[slot] == -1) return true;
  return value >= term.begin[slot] && value <= term.end[slot];
}

void report_unmatched(const std::vector<tile_range_t>& terms, const std::vector<int>& matched, const char* option,
                      const char* suffix, bool& anyUnmatched) {
  // Every unmatched term is logged, so the single assertion that follows reports all of them at
  // once.
  for (size_t i = 0; i < terms.size(); ++i) {
    if (matched[i]) continue;
    clog_error("'--%s' range '%s' does not match any tiles in the RunInfo.xml tile list%s\n", option,
               terms[i].expression.c_str(), suffix);
    anyUnmatched = true;
  }
}

}  // namespace

void re_check(bool condition, const std::string& position) {
  CLOG_ASSERT_AT(kSourceUnit, 84, condition, "tiles regular expression is ill-formed starting at '%s'\n",
                 position.c_str());
}

// Terms are appended to what `terms` already holds. For "s_1+s_2_1101" the first term stops at '+'
// as a lane-only term "s_1", and the second reads lane 2 and the digits 1, 1, 0, 1. A term without
// "s_" leaves the lane slot as constructed.
void parse_tile_re(const std::string& expression, std::vector<tile_range_t>& terms, bool fiveDigitTiles) {
  re_check(!expression.empty(), "(parameter is empty)");
  Cursor c{expression, 0, 0};
  const int tileDigits = fiveDigitTiles ? 5 : 4;
  for (;;) {
    c.termStart = c.pos;
    tile_range_t term(fiveDigitTiles);
    bool laneOnly = false;
    if (c.peek() == 's') {
      ++c.pos;
      re_check(c.peek() == '_', c.from_term());
      ++c.pos;
      read_selector(c, term, 0);
      if (c.at_end() || c.peek() == '+') {
        laneOnly = true;
      } else {
        re_check(c.peek() == '_', c.from_term());
        ++c.pos;
      }
    }
    if (!laneOnly) {
      for (int slot = 1; slot <= tileDigits; ++slot) read_selector(c, term, slot);
    }
    term.expression = expression.substr(c.termStart, c.pos - c.termStart);
    terms.push_back(term);
    if (c.at_end()) return;
    // A trailing '+' is refused below, and so is any other character between terms.
    re_check(c.peek() == '+', expression.substr(c.pos));
    ++c.pos;
    re_check(!c.at_end(), "(no expression after +)");
  }
}

bool tile_matches(const tile_range_t& term, const std::string& tile) {
  const size_t underscore = tile.find('_');
  // The lane is read from the name, so a name with a lane of several digits is compared whole
  // against the term's bounds.
  if (!in_bounds(term, 0, tile_lane(tile, underscore))) return false;
  const int lastSlot = term.fiveDigit ? 5 : 4;
  for (int slot = 1; slot <= lastSlot; ++slot) {
    if (!in_bounds(term, slot, tile_digit(tile, underscore, slot))) return false;
  }
  return true;
}

void check_list(std::vector<std::string>& tiles, const std::vector<tile_range_t>& terms, std::vector<int>& matched,
                bool removeOnMatch) {
  // The flags are reset on each call. A tile sets the flag of every term it matches, so
  // overlapping terms each count as matched.
  matched.assign(terms.size(), 0);
  std::vector<std::string> kept;
  kept.reserve(tiles.size());
  for (std::string& tile : tiles) {
    bool any = false;
    for (size_t i = 0; i < terms.size(); ++i) {
      if (tile_matches(terms[i], tile)) {
        matched[i] = 1;
        any = true;
      }
    }
    // Includes keep the matching tiles and excludes keep the rest, both in their original order.
    if (any != removeOnMatch) kept.push_back(std::move(tile));
  }
  tiles.swap(kept);
}

void FilterTileList(std::vector<std::string>& tiles, const std::vector<tile_range_t>& includes,
                    const std::vector<tile_range_t>& excludes) {
  // A RunInfo.xml without a tile list leaves nothing to select from; the
  // expressions cannot be checked against it, so they are not applied here.
  if (tiles.empty()) return;
  bool anyUnmatched = false;
  std::vector<int> matched;
  if (!includes.empty()) {
    check_list(tiles, includes, matched, false);
    report_unmatched(includes, matched, "tiles", "", anyUnmatched);
  }
  // Excludes see the list already narrowed by the includes, so an exclude term may match nothing
  // only because of them; the suffix says so.
  if (!excludes.empty()) {
    check_list(tiles, excludes, matched, true);
    report_unmatched(excludes, matched, "exclude-tiles", includes.empty() ? "" : " as filtered by '--tiles'",
                     anyUnmatched);
  }
  if (anyUnmatched)
    VARDEX_ASSERT_AT(kSourceUnit, 163, false,
                     "Every tile regular expression specified must match at least one tile");
}

// In four-digit mode "1_2104" gives surface 2, swath 1, tile 4 and section -2. In five-digit mode
// "3_12305" gives surface 1, swath 2, section 3 and tile 5. A name of any other length is refused.
bool parse_tile_name(const std::string& name, bool fiveDigitTiles, tile_name_t& out) {
  const size_t underscore = name.find('_');
  const int lane = tile_lane(name, underscore);
  const size_t digits = fiveDigitTiles ? 5 : 4;
  if (lane < 0 || name.size() != underscore + 1 + digits) return false;
  int d[5] = {0, 0, 0, 0, 0};
  for (size_t i = 0; i < digits; ++i) {
    d[i] = tile_digit(name, underscore, static_cast<int>(i) + 1);
    if (d[i] < 0) return false;
  }
  out.lane = lane;
  out.surface = d[0];
  out.swath = d[1];
  out.section = fiveDigitTiles ? d[2] : -2;
  out.tile = fiveDigitTiles ? d[3] * 10 + d[4] : d[2] * 10 + d[3];
  return true;
}

bool TileListHasLaneSpecifiers(const std::vector<tile_range_t>& terms) {
  for (const tile_range_t& term : terms) {
    // True as soon as one term set a lane bound.
    if (term.begin[0] != -1) return true;
  }
  return false;
}
