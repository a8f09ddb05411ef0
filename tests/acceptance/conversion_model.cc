/*
 * Computes everything a correct conversion of a generated run folder must write: the FASTQ records
 * per output file, fastq_list.csv, the demultiplexing, quality, adapter, index-hopping and
 * top-unknown CSV reports, and the IndexMetricsOut.bin bytes. ModelConversion first derives the
 * read layout (MakeLayout with OverrideCycles) and the per-sample settings groups, and places
 * samples in lanes. It then walks each passing cluster of each selected tile. Along the way it
 * matches the cluster's index letters against IndexEntries tables and trims genomic reads with
 * AdapterStart or IndelSearch. The records it builds go to expect.files and the counts to
 * LaneStats. The reports are printed only from those statistics, after the cluster walk is
 * complete.
 */
#include "acceptance/conversion_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

namespace runfold_acceptance {

namespace {

using runfold_test::GeneratedRun;
using runfold_test::GeneratedTile;
using runfold_test::RunFolderDesc;

// Casts through unsigned char so bytes above 127 never reach tolower as negative values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The format attribute makes the compiler check the arguments against the format as for printf.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // n is the length vsnprintf would have written; 1024 bytes or more would be cut off, so this
  // throws rather than return a shortened report line.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) throw std::runtime_error("model line too long");
  return std::string(buffer, static_cast<size_t>(n));
}

// A zero denominator gives 0, so empty samples or lanes print zeros instead of NaN.
double Ratio(double a, double b) { return b == 0 ? 0.0 : a / b; }

// One read of the run with its used layout (1-based positions in the read).
struct Read {
  // 1-based run cycle of the read's first base; the cycles of all earlier reads come before it.
  int firstCycle = 0;
  int length = 0;
  bool index = false;
  bool reverseComplement = false;
  int templateStart = 1, templateLength = 0;
  int usedStart = 1, usedLength = 0;
};

// A UMI segment: read is a position in Layout::reads, and start is 1-based within that read.
struct Umi {
  size_t read;
  int start;
  int length;
};

struct Layout {
  std::vector<Read> reads;
  std::vector<Umi> umis;
  std::vector<size_t> indexReads, genomicReads;  // positions in reads
};

// Without OverrideCycles each read uses all its cycles as template; reverseComplementReads holds
// 1-based read numbers. Each element of OverrideCycles (split at ';') must match one read,
// otherwise invalid_argument is thrown. Example, a 20-cycle read with U5Y15: U5 adds a UMI at 1 of
// length 5 and sets usedStart 1; Y15 sets the template to 6..20 and raises usedLength to 20.
// TrimUMI output is therefore cycles 6-20, and untrimmed output is 1-20.
Layout MakeLayout(const RunFolderDesc& desc, const std::string& overrideCycles) {
  Layout layout;
  int cycle = 1;
  for (const auto& r : desc.reads) {
    Read read;
    read.firstCycle = cycle;
    read.length = r.first;
    read.index = r.second;
    read.reverseComplement = std::find(desc.reverseComplementReads.begin(), desc.reverseComplementReads.end(),
                                       static_cast<int>(layout.reads.size()) + 1) != desc.reverseComplementReads.end();
    read.templateLength = read.usedLength = r.first;
    (read.index ? layout.indexReads : layout.genomicReads).push_back(layout.reads.size());
    layout.reads.push_back(read);
    cycle += r.first;
  }
  if (overrideCycles.empty()) return layout;
  // Starting with one empty element means text without ';' gives one element, and a trailing ';'
  // gives an extra empty one.
  std::vector<std::string> elements(1);
  for (char c : overrideCycles) {
    if (c == ';')
      elements.emplace_back();
    else
      elements.back().push_back(c);
  }
  if (elements.size() != layout.reads.size()) throw std::invalid_argument("OverrideCycles read count");
  for (size_t k = 0; k < elements.size(); ++k) {
    Read& read = layout.reads[k];
    // An element replaces the default layout, so the lengths restart at zero and grow with its
    // segments.
    read.templateLength = read.usedLength = 0;
    int pos = 1;
    bool segmentSeen = false, umiSeen = false;
    const std::string& e = elements[k];
    size_t at = 0;
    while (at < e.size()) {
      // Each item is a case-insensitive letter followed by a decimal count.
      const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(e[at++])));
      size_t digits = at;
      while (digits < e.size() && std::isdigit(static_cast<unsigned char>(e[digits]))) ++digits;
      if (digits == at) throw std::invalid_argument("OverrideCycles item without count");
      const int count = std::stoi(e.substr(at, digits - at));
      at = digits;
      if (letter == 'Y' || letter == 'I') {
        read.templateStart = pos;
        read.templateLength = count;
        // usedStart stays at a preceding UMI so that the used span covers both the UMI and the
        // template.
        if (!umiSeen) read.usedStart = pos;
        read.usedLength += count;
        segmentSeen = true;
      } else if (letter == 'U') {
        layout.umis.push_back(Umi{k, pos, count});
        if (!segmentSeen) read.usedStart = pos;
        read.usedLength += count;
        umiSeen = true;
      } else if (letter != 'N') {
        throw std::invalid_argument("OverrideCycles letter");
      }
      pos += count;
    }
    // A reverse-complemented index read is read from its other end.
    if (read.index && read.reverseComplement) {
      // Mirrors the template start: in an 8-cycle read with N2I6, start 3 becomes 8 - 3 - 6 + 2 =
      // 1.
      read.templateStart = read.length - read.templateStart - read.templateLength + 2;
      for (const Umi& u : layout.umis)
        if (u.read == k) throw std::invalid_argument("UMIs in a reverse-complemented read are not modelled");
    }
  }
  return layout;
}

// Looks up sheet settings by lower-cased key. An empty value counts as absent for getInt, and text
// that is not a number throws through stoi.
struct Settings {
  std::map<std::string, std::string> values;  // lower-cased key
  bool has(const std::string& key) const { return values.count(Lower(key)) != 0; }
  std::string get(const std::string& key, const std::string& fallback = std::string()) const {
    auto it = values.find(Lower(key));
    return it == values.end() ? fallback : it->second;
  }
  int getInt(const std::string& key, int fallback) const {
    const std::string v = get(key);
    return v.empty() ? fallback : std::stoi(v);
  }
};

// "A+C" gives two parts; a trailing '+' gives an empty last part.
std::vector<std::string> SplitPlus(const std::string& text) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == '+')
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  return parts;
}

// The mismatch-rate adapter search: first start position whose overlap
// with the adapter has at least `stringency` matches (no-calls skipped),
// giving up a position once mismatches exceed max(1, matches).
int AdapterStart(const uint8_t* read, int n, const std::string& adapter, float stringency) {
  // An empty read has its adapter at 0.
  if (n == 0) return 0;
  const int m = static_cast<int>(adapter.size());
  for (int i = 0; i < n; ++i) {
    // Near the end only the head of the adapter is compared, so a partial adapter at the read's
    // tail can still match.
    const int overlap = std::min(m, n - i);
    int matches = 0, mismatches = 0;
    bool failed = false;
    for (int k = 0; k < overlap; ++k) {
      const uint8_t b = read[i + k];
      // No-call bytes (0) count neither way; the low two bits of any other byte give the base.
      if (b == 0) continue;
      const char want = adapter[static_cast<size_t>(k)];
      const char base = "ACGT"[b & 3];
      if (base == want)
        ++matches;
      else
        ++mismatches;
      // Example, read ACGTT against adapter GTTAA at stringency 0.9: at 0, A/G and C/T give 2
      // mismatches against max(1, 0), so the position fails, and 1 fails the same way. At 2, GTT
      // matches three of three for a ratio of 1.0, so 2 is returned.
      if (mismatches > std::max(1, matches)) {
        failed = true;
        break;
      }
    }
    if (failed || matches == 0) continue;
    const float ratio = static_cast<float>(matches) / static_cast<float>(matches + mismatches);
    if (ratio >= stringency) return i;
  }
  return n;
}

// The edit-distance adapter search (FindAdaptersWithIndels): bit-parallel
// edit distance of the adapter (or, where it runs off the read, of its
// prefixes) against the read walked from its end, then an exact overlap of
// the read's tail with the adapter's head.
class IndelSearch {
 public:
  // Example with stringency 0.5 and a 13-base adapter: m_minPartial = min(13, 5) = 5 and
  // m_maxFullErrors = ceil(6.5) = 7. m_maxErrors[p] = floor(0.5 p), which allows 6 errors for the
  // whole adapter.
  IndelSearch(const std::string& adapter, float stringency) : m_adapter(adapter), m_length(static_cast<int>(adapter.size())) {
    m_minPartial = std::min(m_length, static_cast<int>(std::ceil(10.0f * stringency)));
    const double miss = 1.0 - static_cast<double>(stringency);
    m_maxFullErrors = static_cast<int>(std::ceil(m_length * miss));
    m_maxErrors.resize(static_cast<size_t>(m_length) + 1);
    for (int p = 0; p <= m_length; ++p) m_maxErrors[static_cast<size_t>(p)] = static_cast<int>(std::floor(miss * p));
  }

  // First adapter position in read[0, n), or n.
  int Find(const uint8_t* read, int n) const {
    // A full match anywhere in the read wins. Only when none is within its error limit is a
    // shortened adapter tried at the read's end, starting from the score FullMatch saw there.
    if (n == 0) return 0;
    int score = m_length;
    const int full = FullMatch(read, n, &score);
    if (full != n) return full;
    return PartialMatch(read, n, score);
  }

 private:
  // Position of the adapter letter in ACGT, the same two-bit code the read bytes carry.
  int Code(size_t i) const { return static_cast<int>(std::string("ACGT").find(m_adapter[i])); }

  // Mask of prefix length p for a read byte: bit k stands for prefix
  // letter p - 1 - k; a no-call matches nothing.
  uint64_t Eq(int p, uint8_t byte) const {
    if (byte == 0) return 0;
    uint64_t mask = 0;
    // Bits are shifted in from prefix letter 0 onward, so letter p-1 ends at bit 0; with the read
    // walked backwards this reverses the adapter as well.
    for (int i = 0; i < p; ++i) mask = (mask << 1) | (Code(static_cast<size_t>(i)) == (byte & 3) ? 1u : 0u);
    return mask;
  }

  // One text column of the bit-parallel edit-distance recurrence. vp and vn mark +1 and -1
  // vertical differences and hp and hn the horizontal ones. score follows the last row (bit m-1),
  // the distance of the whole pattern.
  static void Step(uint64_t eq, int m, uint64_t& vp, uint64_t& vn, int& score) {
    const uint64_t x = eq | vn;
    const uint64_t d0 = (((eq & vp) + vp) ^ vp) | x;
    uint64_t hp = vn | ~(d0 | vp);
    uint64_t hn = vp & d0;
    if ((hp >> (m - 1)) & 1) ++score;
    if ((hn >> (m - 1)) & 1) --score;
    hp <<= 1;
    hn <<= 1;
    vp = hn | ~(d0 | hp);
    vn = hp & d0;
  }

  // A p of 64 or more gives all ones without an undefined 64-bit shift.
  static uint64_t Ones(int p) { return p >= 64 ? ~uint64_t(0) : (uint64_t(1) << p) - 1; }

  // vp all ones with score m is the column for an empty text, and row 0 stays free. Each step
  // therefore gives the best distance of the adapter to a read stretch starting at i. A hit at
  // least as good as every earlier one moves bestPos to i, so the leftmost best start wins. A
  // worse hit within the limit moves it only when it lies more than allowed positions before the
  // current one.
  int FullMatch(const uint8_t* read, int n, int* inout) const {
    const int allowed = m_maxErrors[static_cast<size_t>(m_length)];
    uint64_t vp = Ones(m_length), vn = 0;
    int score = m_length, best = m_length, bestPos = -1;
    for (int i = n - 1; i >= 0; --i) {
      Step(Eq(m_length, read[i]), m_length, vp, vn, score);
      if (score <= allowed) {
        if (score <= best)
          bestPos = i;
        else if (bestPos >= 0 && i < bestPos - allowed)
          bestPos = i;
      }
      if (score <= best) {
        best = score;
        // Scores reached while fewer bases than the adapter remain are passed on to PartialMatch
        // through inout.
        if (n - i < m_length) *inout = score;
      }
    }
    return bestPos >= 0 ? bestPos : n;
  }

  int PartialMatch(const uint8_t* read, int n, int score) const {
    // Starts with the prefix one shorter than the adapter, shortened further by how far the
    // overhang score exceeded m_maxFullErrors; for example, score 9 against 7 gives p = m_length -
    // 3.
    int p = score <= m_maxFullErrors ? m_length - 1 : m_length - 1 - (score - m_maxFullErrors);
    if (p > n) return n;
    int result = n, best = m_length;
    // Each round aligns prefix p with the last p read bytes. best carries over between rounds, so
    // a shorter prefix must beat every earlier score to set result.
    while (p > m_minPartial) {
      const int allowed = m_maxErrors[static_cast<size_t>(p)];
      uint64_t vp = Ones(p), vn = 0;
      int sc = p;
      for (int i = n - 1; i >= n - p; --i) {
        Step(Eq(p, read[i]), p, vp, vn, sc);
        if (sc <= best) {
          best = sc;
          if (sc <= allowed) result = i;
        }
      }
      if (best == p) return result;
      if (result != n) return result;
      // Drops p by the excess errors when over its limit, otherwise by one.
      p = best > allowed ? p - (best - allowed) : p - 1;
    }
    // Prefixes at or below m_minPartial are only compared exactly, the read's last k bytes against
    // the adapter's first k letters, longest first.
    for (int k = p; k >= 1; --k) {
      bool same = true;
      for (int j = 0; j < k && same; ++j) same = (read[n - k + j] & 3) == Code(static_cast<size_t>(j));
      if (same) return n - k;
    }
    return n;
  }

  std::string m_adapter;
  int m_length;
  int m_minPartial = 0, m_maxFullErrors = 0;
  std::vector<int> m_maxErrors;
};

// 0 is a no-call; otherwise the base is in the low two bits.
char Letter(uint8_t b) { return b == 0 ? 'N' : "ACGT"[b & 3]; }

// Base-5 number of the letters in ACGTN order, used as the map key for unknown barcodes; CA gives
// 1*5 + 0 = 5. Leading As add nothing, so DecodeBarcode needs the length.
int64_t BarcodeValue(const std::string& letters) {
  int64_t v = 0;
  for (char c : letters) v = v * 5 + static_cast<int64_t>(std::string("ACGTN").find(c));
  return v;
}

// Inverse of BarcodeValue for a known length, filled from the last letter: 5 with length 2 gives
// CA.
std::string DecodeBarcode(int64_t v, size_t length) {
  std::string s(length, 'A');
  for (size_t i = length; i-- > 0;) {
    s[i] = "ACGTN"[v % 5];
    v /= 5;
  }
  return s;
}

// The per-sample settings that make settings groups.
struct Group {
  std::string overrideCycles;  // the group's own text (empty: the run's layout)
  int tolerance1 = 1, tolerance2 = 1;
  std::vector<std::string> adapters[2];  // per genomic read; empty: no search
  bool trim = true;
  float stringency = 0.9f;
  // Filled only when FindAdaptersWithIndels is true, with one search per non-empty adapter.
  std::vector<IndelSearch> indelSearches[2];  // with FindAdaptersWithIndels
  Layout layout;                              // reads and UMIs of the group
  // Set after grouping, from the group's genomic read lengths and the run-wide settings.
  int minTrimmed = 0, maskShort = 0;
  // Leaves out layout, search tables and length limits, which follow from the compared fields and
  // from run-wide values.
  bool operator==(const Group& o) const {  // the search tables follow from the rest
    return overrideCycles == o.overrideCycles && tolerance1 == o.tolerance1 && tolerance2 == o.tolerance2 && adapters[0] == o.adapters[0] &&
           adapters[1] == o.adapters[1] && trim == o.trim && stringency == o.stringency;
  }
};

// A sheet row placed in one lane; its indexes are stored as the instrument reads them, and group
// is a position in groups.
struct Sample {
  std::string id;
  int number = 0;
  std::string project;
  std::string index1, index2;
  size_t group = 0;
};

struct QualityCounts {
  // yield counts bases, yieldQ30 those with quality 30 or more, and qualitySum adds their
  // qualities.
  uint64_t yield = 0, yieldQ30 = 0, qualitySum = 0;
};

// One per sample and lane; position 0 of LaneStats::samples is Undetermined and position k is the
// lane's sample k-1.
struct SampleStats {
  int64_t reads = 0;
  std::map<int, int64_t> readsByTile;  // tile number -> reads
  // Index matches with 0 and 1 mismatches; every Undetermined cluster of a demultiplexed lane
  // counts as perfect.
  uint64_t perfect = 0, oneMismatch = 0;
  std::vector<QualityCounts> quality;       // per read of the run
  // clipped[g][u] counts clusters whose genomic read g kept u bases after trimming; the vector has
  // used length + 1 slots.
  std::vector<int64_t> clipped[2];          // per genomic read: trimmed-length histogram
};

struct LaneStats {
  std::vector<SampleStats> samples;  // 0 Undetermined
  // hopped counts matched entry pairs that belong to no sample, keyed by (entry1, entry2); unknown
  // counts Undetermined window letters by BarcodeValue.
  std::map<std::pair<int, int>, uint64_t> hopped;
  std::map<int64_t, int64_t> unknown;
};

// Per-lane demultiplexing of one index read: distinct sequences (entries)
// in sample order.
struct IndexEntries {
  std::vector<std::string> sequences;
  // A repeated sequence keeps the tolerance of the first sample that added it.
  std::vector<int> tolerances;  // of the sample that made the entry
  int entryOf(const std::string& s) const {
    for (size_t e = 0; e < sequences.size(); ++e)
      if (sequences[e] == s) return static_cast<int>(e);
    return -1;
  }
  // Returns the existing entry for a known sequence, so the entry number can be lower than the
  // caller's sample position.
  int add(const std::string& s, int tolerance) {
    const int e = entryOf(s);
    if (e >= 0) return e;
    sequences.push_back(s);
    tolerances.push_back(tolerance);
    return static_cast<int>(sequences.size()) - 1;
  }
  // Entry within its tolerance of letters (substitutions, N counts), or -1;
  // mismatches gets the distance.
  int lookup(const std::string& letters, int& mismatches) const {
    // The first entry in sample order that is within its tolerance wins, even when a later entry
    // is closer.
    for (size_t e = 0; e < sequences.size(); ++e) {
      const std::string& s = sequences[e];
      if (s.size() != letters.size()) continue;
      // Masked window positions (N in the entry) take any letter.
      int d = 0;
      // An N in the cluster letters counts as a mismatch against any unmasked entry letter.
      for (size_t i = 0; i < s.size(); ++i) d += s[i] != 'N' && s[i] != letters[i] ? 1 : 0;
      if (d <= tolerances[e]) {
        mismatches = d;
        return static_cast<int>(e);
      }
    }
    mismatches = 0;
    return -1;
  }
};

std::string Join(const std::vector<std::string>& cells) {
  std::string s;
  for (size_t i = 0; i < cells.size(); ++i) s += (i == 0 ? "" : ",") + cells[i];
  return s;
}

}  // namespace

// Works in stages: settings and layouts, settings groups, samples per lane, index windows, output
// reads and fastq_list.csv. The cluster walk then fills expect.files and stats, and the CSV
// reports and IndexMetricsOut.bin are printed from stats.
ExpectedConversion ModelConversion(const GeneratedRun& run, const RunFolderDesc& desc, const ModelOptions& options) {
  ExpectedConversion expect;
  Settings settings;
  // Keys are lower-cased so that every Settings lookup ignores case.
  for (const auto& kv : desc.sheet.settings) settings.values[Lower(kv.first)] = kv.second;

  // The run-wide layout decides the output files, the reverse complement of sample indexes and the
  // report rows; each group keeps its own layout for per-cluster work.
  const Layout layout = MakeLayout(desc, settings.get("OverrideCycles"));
  // TrimUMI defaults to 1: UMI cycles are left out of the sequence and appear only in the read
  // name.
  const bool trimUmi = settings.getInt("TrimUMI", 1) == 1;
  const bool indexFastq = settings.getInt("CreateFastqForIndexReads", 0) == 1;
  const bool noLaneSplitting = options.noLaneSplitting || Lower(settings.get("NoLaneSplitting")) == "true";
  // Settings groups: the run-wide values, replaced per sample by the cells
  // of the per-sample columns (an empty tolerance cell means 1).
  auto makeGroup = [&](const runfold_test::SampleDesc* sample) {
    // present tells whether the sheet has the column at all; a sample row shorter than the column
    // list yields an empty cell that still counts as present.
    auto cell = [&](const std::string& column, bool* present) {
      *present = false;
      if (sample == nullptr) return std::string();
      for (size_t i = 0; i < desc.sheet.extraColumns.size(); ++i)
        if (Lower(desc.sheet.extraColumns[i]) == Lower(column)) {
          *present = true;
          return i < sample->extraCells.size() ? sample->extraCells[i] : std::string();
        }
      return std::string();
    };
    Group g;
    bool present = false;
    std::string v = cell("OverrideCycles", &present);
    // An empty OverrideCycles cell falls back to the run-wide value in the MakeLayout call below.
    g.overrideCycles = present ? v : std::string();
    g.layout = MakeLayout(desc, g.overrideCycles.empty() ? settings.get("OverrideCycles") : g.overrideCycles);
    v = cell("BarcodeMismatchesIndex1", &present);
    // An empty mismatch cell means 1, while a missing column takes the run-wide setting, which
    // itself defaults to 1.
    g.tolerance1 = present ? (v.empty() ? 1 : std::stoi(v)) : settings.getInt("BarcodeMismatchesIndex1", 1);
    v = cell("BarcodeMismatchesIndex2", &present);
    g.tolerance2 = present ? (v.empty() ? 1 : std::stoi(v)) : settings.getInt("BarcodeMismatchesIndex2", 1);
    bool present1 = false, present2 = false;
    const std::string a1 = cell("AdapterRead1", &present1), a2 = cell("AdapterRead2", &present2);
    const std::string text1 = present1 ? a1 : settings.get("AdapterRead1");
    const std::string text2 = present2 ? a2 : settings.get("AdapterRead2");
    if (!text1.empty()) g.adapters[0] = SplitPlus(text1);
    if (!text2.empty()) g.adapters[1] = SplitPlus(text2);
    v = cell("AdapterBehavior", &present);
    // Any value other than mask, in any case, trims.
    g.trim = Lower(present ? v : settings.get("AdapterBehavior")) != "mask";
    v = cell("AdapterStringency", &present);
    if (!present) v = settings.get("AdapterStringency");
    // An empty stringency means 0.9; text that is not a number throws through stof.
    g.stringency = v.empty() ? 0.9f : std::stof(v);
    if (Lower(settings.get("FindAdaptersWithIndels")) == "true")
      for (int r = 0; r < 2; ++r)
        for (const std::string& a : g.adapters[r])
          if (!a.empty()) g.indelSearches[r].emplace_back(a, g.stringency);
    return g;
  };
  std::vector<Group> groups;
  // Samples whose groups compare equal share one position in groups.
  auto groupOf = [&](const runfold_test::SampleDesc& sample) {
    const Group g = makeGroup(&sample);
    for (size_t i = 0; i < groups.size(); ++i)
      if (groups[i] == g) return i;
    groups.push_back(g);
    return groups.size() - 1;
  };
  // Trimming requires at least this many adapter bases inside the read.
  const int minimumOverlap = settings.getInt("MinimumAdapterOverlap", 1);

  // Read lengths used for output, statistics and the length limits.
  auto useStart = [&](const Read& r) { return trimUmi ? r.templateStart : r.usedStart; };
  auto useLength = [&](const Read& r) { return trimUmi ? r.templateLength : r.usedLength; };

  // Samples per lane, in sheet order; numbers by first appearance of the ID.
  std::map<std::string, int> numbers;
  // Indexed by lane number; entry 0 stays empty.
  std::vector<std::vector<Sample>> lanes(static_cast<size_t>(desc.lanes) + 1);
  bool anyProject = false, anyIndex2 = false;
  for (const auto& s : desc.samples) {
    // The S number follows the first appearance of an ID, so it repeats for a sample listed in
    // several rows or lanes.
    if (!numbers.count(s.id)) {
      const int next = static_cast<int>(numbers.size()) + 1;
      numbers[s.id] = next;
    }
    anyProject = anyProject || !s.project.empty();
    anyIndex2 = anyIndex2 || !s.index2.empty();
    const size_t group = groupOf(s);
    // Indexes of reverse-complemented index reads are matched (and
    // reported) as the instrument reads them.
    auto asRead = [&](size_t k, const std::string& seq) {
      return k < layout.indexReads.size() && layout.reads[layout.indexReads[k]].reverseComplement
                 ? runfold_test::ReverseComplement(seq)
                 : seq;
    };
    // Lane 0 places the sample in every lane.
    for (int lane = 1; lane <= desc.lanes; ++lane)
      if (s.lane == 0 || s.lane == lane)
        lanes[static_cast<size_t>(lane)].push_back(
            Sample{s.id, numbers[s.id], s.project, asRead(0, s.index), asRead(1, s.index2), group});
  }
  // A sheet without samples still needs one group, because Undetermined clusters always use
  // groups[0].
  if (groups.empty()) groups.push_back(makeGroup(nullptr));
  // Length limits per group, from its shorter genomic read.
  for (Group& g : groups) {
    // Example: genomic reads of 20 and 15 used cycles give bound 15, so both defaults become 15;
    // reads of 50 and 40 would give 35 and 22.
    int bound = 0;
    for (size_t r : g.layout.genomicReads) {
      const int l = useLength(g.layout.reads[r]);
      if (l > 0) bound = bound == 0 ? l : std::min(bound, l);
    }
    g.minTrimmed = settings.getInt("MinimumTrimmedReadLength", std::min(bound, 35));
    g.maskShort = settings.getInt("MaskShortReads", std::min(g.minTrimmed, 22));
  }
  // Index windows: per index read the cycles any group uses; a group's
  // index sits inside with its unused window positions masked.
  struct Window {
    int lo = 1 << 30, hi = 0;
  };
  Window windows[2];
  // Only the first two index reads count; the window of an absent read keeps lo above hi.
  for (const Group& g : groups)
    for (size_t k = 0; k < g.layout.indexReads.size() && k < 2; ++k) {
      const Read& r = g.layout.reads[g.layout.indexReads[k]];
      windows[k].lo = std::min(windows[k].lo, r.templateStart);
      windows[k].hi = std::max(windows[k].hi, r.templateStart + r.templateLength - 1);
    }
  // Example: window 1..6 and a group using cycles 3..6 of index read k turn its index ACGT into
  // NNACGT, and lookup lets those Ns match any letter.
  auto maskedIndex = [&](size_t k, const Group& g, const std::string& seq) {
    const Read& r = g.layout.reads[g.layout.indexReads[k]];
    return std::string(static_cast<size_t>(r.templateStart - windows[k].lo), 'N') + seq +
           std::string(static_cast<size_t>(windows[k].hi - (r.templateStart + r.templateLength - 1)), 'N');
  };
  const bool twoIndexReads = layout.indexReads.size() == 2;
  // Index reads all overridden to N (no template cycles) switch demultiplexing off.
  const bool demuxNeeded = [&] {
    for (const Group& g : groups)
      for (size_t i : g.layout.indexReads)
        if (g.layout.reads[i].templateLength >= 1) return true;
    return false;
  }();

  // Output reads: (run read position, is index, number within its kind).
  struct OutputRead {
    size_t read;
    bool index;
    int number;
  };
  std::vector<OutputRead> outputs;
  {
    int genomic = 0, index = 0;
    // Genomic and index reads are numbered separately: reads R, I, I, R give R1 and R2 and, with
    // index FASTQs, I1 and I2.
    for (size_t r = 0; r < layout.reads.size(); ++r) {
      if (layout.reads[r].index && !indexFastq) continue;
      outputs.push_back(OutputRead{r, layout.reads[r].index, layout.reads[r].index ? ++index : ++genomic});
    }
  }

  // Example: sample S1 numbered 1 in lane 1 gives S1_S1_L001_R1_001.fastq.gz, and Undetermined is
  // S0. Turning lane splitting off drops _L001. The project folder is added only when the option
  // is set and some sample has a project.
  auto path = [&](int lane, const Sample* s, const OutputRead& o) {
    std::string p;
    if (s != nullptr && options.projectSubdirectories && anyProject) p += s->project + "/";
    p += s != nullptr ? s->id : std::string("Undetermined");
    p += Printf("_S%d", s != nullptr ? s->number : 0);
    if (!noLaneSplitting) p += Printf("_L%03d", lane);
    p += Printf("_%c%d_001.fastq.gz", o.index ? 'I' : 'R', o.number);
    return p;
  };

  // onlyLane restricts files and reports to one lane; stats are still sized for every lane.
  const int firstLane = options.onlyLane > 0 ? options.onlyLane : 1;
  const int lastLane = options.onlyLane > 0 ? options.onlyLane : desc.lanes;

  // fastq_list.csv
  {
    expect.fastqList = "RGID,RGSM,RGLB,Lane,Read1File,Read2File\n";
    const bool twoGenomic = layout.genomicReads.size() == 2;
    for (int lane = firstLane; lane <= lastLane; ++lane) {
      const auto& samples = lanes[static_cast<size_t>(lane)];
      bool laneIndex1 = false;
      for (const Sample& s : samples) laneIndex1 = laneIndex1 || !s.index1.empty();
      std::set<std::string> seen;
      // A sample listed twice in a lane gives one row, because its R1 path is the key.
      for (const Sample& s : samples) {
        const std::string p1 = path(lane, &s, OutputRead{0, false, 1});
        if (!seen.insert(p1).second) continue;
        std::string rgid;
        // RGID joins index1 (when the lane has any), index2 (when the sheet has any) and the lane
        // number with dots.
        if (laneIndex1 && !s.index1.empty()) rgid += s.index1 + ".";
        if (anyIndex2) rgid += s.index2 + ".";
        rgid += std::to_string(lane);
        expect.fastqList += Join({rgid, s.id, "UnknownLibrary", std::to_string(lane), options.outputDir + "/" + p1,
                                  twoGenomic ? options.outputDir + "/" + path(lane, &s, OutputRead{0, false, 2})
                                             : std::string()}) +
                            "\n";
      }
    }
  }

  std::vector<LaneStats> stats(static_cast<size_t>(desc.lanes) + 1);
  std::vector<int> indexType(static_cast<size_t>(desc.lanes) + 1, 0);
  for (int lane = 1; lane <= desc.lanes; ++lane) {
    const auto& samples = lanes[static_cast<size_t>(lane)];
    LaneStats& ls = stats[static_cast<size_t>(lane)];
    ls.samples.resize(samples.size() + 1);
    // Quality and clipped vectors are sized for every sample of every lane, including lanes
    // skipped below, so the report loops can index them.
    for (size_t k = 0; k < ls.samples.size(); ++k) {
      SampleStats& ss = ls.samples[k];
      const Layout& gl = groups[k == 0 ? 0 : samples[k - 1].group].layout;
      ss.quality.resize(gl.reads.size());
      for (size_t g = 0; g < gl.genomicReads.size() && g < 2; ++g)
        ss.clipped[g].assign(static_cast<size_t>(useLength(gl.reads[gl.genomicReads[g]])) + 1, 0);
    }
    if (lane < firstLane || lane > lastLane || samples.empty()) continue;

    // Files of the lane (created even when they get no record).
    for (const OutputRead& o : outputs) {
      // Without lane splitting only the first lane names files, and the records of all lanes go to
      // those names.
      if (!noLaneSplitting || lane == firstLane) {
        // operator[] creates the entry, so a file that gets no record is still expected.
        expect.files[path(lane, nullptr, o)];
        for (const Sample& s : samples) expect.files[path(lane, &s, o)];
      }
    }

    // The lane's first sample decides whether index1 and index2 take part in demultiplexing.
    const bool has1 = !samples.front().index1.empty();
    const bool has2 = !samples.front().index2.empty();
    const bool dual = demuxNeeded && has1 && has2;
    const bool single = demuxNeeded && !dual && (has1 || has2);
    IndexEntries entries1, entries2;
    std::map<std::pair<int, int>, int> combine;
    // Type 2 means each sample got new entries in both index reads. Reusing an earlier entry drops
    // the lane to 1, and only type 2 lanes get the hopping report.
    if (dual) indexType[static_cast<size_t>(lane)] = 2;
    for (size_t t = 0; (dual || single) && t < samples.size(); ++t) {
      const Group& g = groups[samples[t].group];
      // Without index1, the single table holds index2 entries.
      const int e1 = entries1.add(has1 ? maskedIndex(0, g, samples[t].index1) : maskedIndex(1, g, samples[t].index2),
                                  has1 ? g.tolerance1 : g.tolerance2);
      int e2 = 0;
      if (dual) {
        e2 = entries2.add(maskedIndex(1, g, samples[t].index2), g.tolerance2);
        if (e1 < static_cast<int>(t) || e2 < static_cast<int>(t)) indexType[static_cast<size_t>(lane)] = 1;
      }
      // emplace keeps the first sample for a duplicated pair; single-index keys use 0 as the
      // second entry.
      combine.emplace(std::make_pair(e1, e2), static_cast<int>(t));
    }
    // A cluster's letters of index read k: the lane-wide window, or a
    // group's used cycles.
    auto letters = [&](const GeneratedTile& tile, size_t c, size_t k, int first, int length) {
      // calls is indexed by run cycle and then by cluster; the read's first cycle plus the 1-based
      // position within the read gives the cycle.
      const Read& read = layout.reads[layout.indexReads[k]];
      std::string s;
      for (int i = 0; i < length; ++i)
        s += Letter(tile.calls[static_cast<size_t>(read.firstCycle - 1 + first - 1 + i)][c]);
      return s;
    };
    auto windowLetters = [&](const GeneratedTile& tile, size_t c, size_t k) {
      return letters(tile, c, k, windows[k].lo, windows[k].hi - windows[k].lo + 1);
    };

    for (const GeneratedTile& tile : run.tiles) {
      if (tile.item.lane != lane) continue;
      if (options.tileSelected && !options.tileSelected(tile)) continue;
      const std::string prefix =
          "GEN01:1:GENFLOWCELL:" + std::to_string(lane) + ":" + std::to_string(runfold_test::TileNumber(tile.item)) + ":";
      for (size_t c = 0; c < tile.filter.size(); ++c) {
        const bool passed = tile.filter[c] != 0;
        // CBCL tiles hold the passing clusters only; elsewhere a failed
        // cluster is read but never written nor counted.
        if (!passed) continue;
        int s = 0;
        if (dual) {
          const std::string l1 = windowLetters(tile, c, 0), l2 = windowLetters(tile, c, 1);
          int m1 = 0, m2 = 0;
          // A cluster is assigned only when both tables match and the pair belongs to a sample;
          // otherwise it is Undetermined and its window letters go to unknown.
          const int e1 = entries1.lookup(l1, m1), e2 = entries2.lookup(l2, m2);
          auto it = e1 >= 0 && e2 >= 0 ? combine.find({e1, e2}) : combine.end();
          if (it == combine.end()) {
            if (e1 >= 0 && e2 >= 0) ++ls.hopped[{e1, e2}];
            ++ls.unknown[BarcodeValue(l1 + l2)];
            ++ls.samples[0].perfect;
          } else {
            s = it->second + 1;
            // Mismatch counts above 1, possible with a tolerance of 2 or more, land in neither
            // counter; the report derives them as the remainder.
            if (m1 == 0 && m2 == 0)
              ++ls.samples[static_cast<size_t>(s)].perfect;
            else if (m1 <= 1 && m2 <= 1)
              ++ls.samples[static_cast<size_t>(s)].oneMismatch;
          }
        } else if (single) {
          const bool useSecond = !has1;
          const std::string l = windowLetters(tile, c, useSecond ? 1 : 0);
          int m = 0;
          const int e = entries1.lookup(l, m);
          if (e < 0) {
            ++ls.unknown[BarcodeValue(l)];
            ++ls.samples[0].perfect;
          } else {
            s = combine.at({e, 0}) + 1;
            if (m == 0) ++ls.samples[static_cast<size_t>(s)].perfect;
            if (m == 1) ++ls.samples[static_cast<size_t>(s)].oneMismatch;
          }
        } else if (samples.size() == 1) {
          s = 1;
        }
        SampleStats& ss = ls.samples[static_cast<size_t>(s)];
        // Undetermined clusters take the first settings group.
        const Group& group = s == 0 ? groups[0] : groups[samples[static_cast<size_t>(s - 1)].group];
        ++ss.reads;
        ++ss.readsByTile[runfold_test::TileNumber(tile.item)];

        // Trimmed length per genomic read.
        int trimmed[2] = {0, 0};
        const Layout& gl = group.layout;
        // Only the first two genomic reads of the group get trimmed lengths and histograms.
        for (size_t g = 0; g < gl.genomicReads.size() && g < 2; ++g) {
          const Read& r = gl.reads[gl.genomicReads[g]];
          int u = useLength(r);
          if (!group.adapters[g].empty()) {
            std::vector<uint8_t> bytes(static_cast<size_t>(u));
            // The search sees the used cycles: from the template start after UMI trimming,
            // otherwise from the first used cycle.
            for (int k = 0; k < u; ++k)
              bytes[static_cast<size_t>(k)] = tile.calls[static_cast<size_t>(r.firstCycle - 1 + useStart(r) - 1 + k)][c];
            int p = u;
            if (Lower(settings.get("FindAdaptersWithIndels")) == "true") {
              for (const IndelSearch& search : group.indelSearches[g]) p = std::min(p, search.Find(bytes.data(), u));
            } else {
              for (const std::string& a : group.adapters[g])
                p = std::min(p, AdapterStart(bytes.data(), u, a, group.stringency));
            }
            // Example with u = 20 and MinimumAdapterOverlap 3: a hit at 17 trims to 17, a hit at
            // 18 keeps 20. p = u means no hit, which never trims.
            if (p <= u - minimumOverlap) u = p;
          }
          trimmed[g] = u;
          ++ss.clipped[g][static_cast<size_t>(u)];
        }

        // Read name parts shared by all output reads.
        std::string umi;
        // UMIs are taken from their own cycles whatever TrimUMI says, and are joined as
        // :first+second after the position.
        for (size_t i = 0; i < gl.umis.size(); ++i) {
          const Umi& u = gl.umis[i];
          const Read& r = gl.reads[u.read];
          umi += i == 0 ? ":" : "+";
          for (int k = 0; k < u.length; ++k)
            umi += Letter(tile.calls[static_cast<size_t>(r.firstCycle - 1 + u.start - 1 + k)][c]);
        }
        std::string indexPart;
        // Runs without index reads put the sample number in the name, 0 for Undetermined.
        if (layout.indexReads.empty()) {
          indexPart = std::to_string(s == 0 ? 0 : samples[static_cast<size_t>(s - 1)].number);
        } else {
          // The used index letters of the cluster's group.
          for (size_t k = 0; k < gl.indexReads.size() && k < 2; ++k) {
            const Read& r = gl.reads[gl.indexReads[k]];
            if (r.templateLength == 0) continue;
            // The run layout's first cycle of index read k, offset by the group's template start,
            // gives the letters the group uses.
            indexPart += (indexPart.empty() ? "" : "+") + letters(tile, c, k, r.templateStart, r.templateLength);
          }
        }
        const std::string position = std::to_string(tile.positions[c].first) + ":" + std::to_string(tile.positions[c].second);

        for (const OutputRead& o : outputs) {
          const Read& r = gl.reads[o.read];
          // Quality statistics over the first L cycles of the read.
          const int l = useLength(r);
          QualityCounts& q = ss.quality[o.read];
          for (int k = 0; k < l; ++k) {
            const uint8_t b = tile.calls[static_cast<size_t>(r.firstCycle - 1 + k)][c];
            // The upper six bits hold the quality; no-calls count as quality 0 but still add to
            // yield.
            const unsigned quality = b >> 2;
            q.yield += 1;
            q.yieldQ30 += quality >= 30 ? 1 : 0;
            q.qualitySum += quality;
          }
          // Statistics are counted before this skip, so Undetermined totals stay in the reports
          // when only matched reads are written.
          if (s == 0 && options.onlyMatchedReads) continue;
          int outputLength = l, kept = l;
          if (!o.index) {
            const int t = trimmed[o.number - 1];
            // Example with l = 20, minTrimmed 10 and maskShort 8: t = 15 writes 15 bases; t = 9
            // writes 10 with the last one N; t = 5 writes 10, all N. In mask mode 20 bases are
            // written: all N when t < 8, otherwise N from position t on.
            if (group.trim) {
              if (t >= group.minTrimmed) {
                outputLength = t;
                kept = l;
              } else {
                outputLength = std::min(group.minTrimmed, l);
                kept = std::min(l, t);
                if (kept < group.maskShort) kept = 0;
              }
            } else {
              kept = t < group.maskShort ? 0 : t;
            }
          }
          FastqRecord rec;
          // The read number is 2 only for the second read of its kind (R2 or I2).
          rec.name = prefix + position + umi + " " + (o.number == 2 ? "2" : "1") + ":N:0:" + indexPart;
          for (int k = 0; k < outputLength; ++k) {
            const uint8_t b = tile.calls[static_cast<size_t>(r.firstCycle - 1 + useStart(r) - 1 + k)][c];
            // Masked tail positions and no-calls are written as N with quality #; every other base
            // gets its quality plus 33.
            if (k >= kept || b == 0) {
              rec.sequence += 'N';
              rec.quality += '#';
            } else {
              rec.sequence += "ACGT"[b & 3];
              rec.quality += static_cast<char>((b >> 2) + 33);
            }
          }
          const Sample* sample = s == 0 ? nullptr : &samples[static_cast<size_t>(s - 1)];
          expect.files[path(noLaneSplitting ? firstLane : lane, sample, o)].push_back(rec);
        }
      }
    }
  }

  // Reports.
  auto laneTotal = [&](int lane) {
    // Includes Undetermined, so this is the denominator of the all-reads percentages.
    int64_t total = 0;
    for (const SampleStats& ss : stats[static_cast<size_t>(lane)].samples) total += ss.reads;
    return total;
  };
  const bool anyIndexRead = !layout.indexReads.empty();
  expect.qualityMetrics =
      "Lane,SampleID,index,index2,ReadNumber,Yield,YieldQ30,QualityScoreSum,Mean Quality Score (PF),% Q30\n";
  expect.adapterMetrics = "Lane,Sample_ID,index,index2,ReadNumber,AdapterBases,SampleBases,% Adapter Bases\n";
  expect.indexHopping = "Lane,SampleID,index,index2,# Reads,% of Hopped Reads,% of All Reads\n";
  expect.topUnknown = "Lane,index,index2,# Reads,% of Unknown Barcodes,% of All Reads\n";
  bool demuxHeader = false;
  for (int lane = firstLane; lane <= lastLane; ++lane) {
    const auto& samples = lanes[static_cast<size_t>(lane)];
    if (samples.empty()) continue;
    const LaneStats& ls = stats[static_cast<size_t>(lane)];
    const int64_t total = laneTotal(lane);
    if (!demuxHeader) {
      expect.demultiplexStats =
          "Lane,SampleID,Index,# Reads,# Perfect Index Reads,# One Mismatch Index Reads,# Two Mismatch Index "
          "Reads,% Reads,% Perfect Index Reads,% One Mismatch Index Reads,% Two Mismatch Index Reads\n";
      demuxHeader = true;
    }
    // Rows follow sheet order, with Undetermined last.
    for (size_t k = 0; k <= samples.size(); ++k) {
      const size_t si = k < samples.size() ? k + 1 : 0;  // samples first, Undetermined last
      const SampleStats& ss = ls.samples[si];
      std::string id = si == 0 ? "Undetermined" : samples[si - 1].id;
      std::string index = si == 0 ? "" : samples[si - 1].index1;
      if (si != 0 && twoIndexReads && anyIndex2) index += (index.empty() ? "" : "-") + samples[si - 1].index2;
      const int64_t r = ss.reads;
      int64_t reads, perfect, one, two;
      // With index reads, the two-mismatch count is what remains after the perfect and
      // one-mismatch counts; without index reads every read counts as perfect.
      if (anyIndexRead) {
        reads = r;
        perfect = static_cast<int64_t>(ss.perfect);
        one = static_cast<int64_t>(ss.oneMismatch);
        two = r - perfect - one;
      } else {
        reads = perfect = r;
        one = static_cast<int64_t>(ss.oneMismatch);
        two = -one;
      }
      expect.demultiplexStats += Printf("%d,%s,%s,%ld,%ld,%ld,%ld,%.4f,%.4f,%.4f,%.4f\n", lane, id.c_str(),
                                        index.c_str(), static_cast<long>(reads), static_cast<long>(perfect),
                                        static_cast<long>(one), static_cast<long>(two),
                                        Ratio(static_cast<double>(r), static_cast<double>(total)),
                                        Ratio(static_cast<double>(perfect), static_cast<double>(r)),
                                        Ratio(static_cast<double>(one), static_cast<double>(r)),
                                        Ratio(static_cast<double>(r - perfect - one), static_cast<double>(total)));
      const std::string i1 = si == 0 ? "" : samples[si - 1].index1;
      const std::string i2 = si == 0 || !anyIndex2 ? "" : samples[si - 1].index2;
      for (size_t rr = 0; rr < layout.reads.size(); ++rr) {
        const Read& read = layout.reads[rr];
        if (read.index && !indexFastq) continue;
        int number = 0;
        // number counts reads of the same kind up to rr, which gives the labels 1, 2 and I1, I2.
        for (size_t x = 0; x <= rr; ++x) number += layout.reads[x].index == read.index ? 1 : 0;
        const std::string label = read.index ? "I" + std::to_string(number) : std::to_string(number);
        const QualityCounts& q = ss.quality[rr];
        expect.qualityMetrics += Printf(
            "%d,%s,%s,%s,%s,%ld,%ld,%ld,%.2f,%.2f\n", lane, id.c_str(), i1.c_str(), i2.c_str(), label.c_str(),
            static_cast<long>(q.yield), static_cast<long>(q.yieldQ30), static_cast<long>(q.qualitySum),
            Ratio(static_cast<double>(q.qualitySum), static_cast<double>(q.yield)),
            Ratio(static_cast<double>(q.yieldQ30), static_cast<double>(q.yield)));
      }
      // The histogram has used length + 1 slots, so n - 1 - i adapter bases were removed from a
      // read kept at i. Example: n = 21, three reads kept at 15 and one at 20 give a = 3*5 = 15
      // and b = 3*15 + 20 = 65, a share of 15 / 80.
      for (size_t g = 0; g < layout.genomicReads.size() && g < 2; ++g) {
        const auto& v = ss.clipped[g];
        int64_t a = 0, b = 0;
        const int64_t n = static_cast<int64_t>(v.size());
        for (int64_t i = 0; i < n; ++i) {
          a += v[static_cast<size_t>(i)] * (n - 1 - i);
          b += v[static_cast<size_t>(i)] * i;
        }
        expect.adapterMetrics +=
            Printf("%d,%s,%s,%s,%d,%ld,%ld,%.3f\n", lane, id.c_str(), i1.c_str(), i2.c_str(), static_cast<int>(g + 1),
                   static_cast<long>(a), static_cast<long>(b), Ratio(static_cast<double>(a), static_cast<double>(a + b)));
      }
    }
    // hoppedTotal adds only pairs of different entries.
    if (indexType[static_cast<size_t>(lane)] == 2) {
      uint64_t hoppedTotal = 0;
      for (const auto& kv : ls.hopped)
        if (kv.first.first != kv.first.second) hoppedTotal += kv.second;
      for (size_t t = 0; t < samples.size(); ++t)
        expect.indexHopping += Printf("%d,%s,%s,%s,%ld,,%.6f\n", lane, samples[t].id.c_str(), samples[t].index1.c_str(),
                                      twoIndexReads ? samples[t].index2.c_str() : "",
                                      static_cast<long>(ls.samples[t + 1].reads),
                                      Ratio(static_cast<double>(ls.samples[t + 1].reads), static_cast<double>(total)));
      // One row per ordered pair of samples: index1 of j with index2 of k. The lookup uses entry
      // numbers, which equal sample positions in type 2 lanes.
      for (size_t j = 0; j < samples.size(); ++j)
        for (size_t k = 0; k < samples.size(); ++k) {
          if (j == k) continue;
          auto it = ls.hopped.find({static_cast<int>(j), static_cast<int>(k)});
          const uint64_t count = it == ls.hopped.end() ? 0 : it->second;
          expect.indexHopping += Printf("%d,,%s,%s,%ld,%.6f,%.6f\n", lane, samples[j].index1.c_str(),
                                        twoIndexReads ? samples[k].index2.c_str() : "", static_cast<long>(count),
                                        Ratio(static_cast<double>(count), static_cast<double>(hoppedTotal)),
                                        Ratio(static_cast<double>(count), static_cast<double>(total)));
        }
    }
    // A limit of 0 writes no unknown rows; a negative limit writes them all, because the cutoff
    // stays at the smallest count.
    const long limit = options.unknownBarcodesReported;
    if (!ls.unknown.empty() && limit != 0) {
      std::map<int64_t, int64_t, std::greater<int64_t>> byCount;  // count -> barcodes with it
      int64_t unknownTotal = 0;
      for (const auto& kv : ls.unknown) {
        ++byCount[kv.second];
        unknownTotal += kv.second;
      }
      // Example: counts 5 (one barcode), 3 (two barcodes) and 1 (four barcodes) with limit 2.
      // running reaches 1 and then 3 at count 3, so the cutoff is 3 and all three barcodes with 3
      // or more are written. Ties at the cutoff are never split.
      int64_t cutoff = byCount.rbegin()->first, running = 0;
      if (limit > 0)
        for (const auto& kv : byCount) {
          running += kv.second;
          if (running >= limit) {
            cutoff = kv.first;
            break;
          }
        }
      std::vector<std::pair<int64_t, int64_t>> rows;  // (count, value)
      for (const auto& kv : ls.unknown)
        if (kv.second >= cutoff) rows.emplace_back(kv.second, kv.first);
      // Rows are sorted by count and then by barcode value, both descending.
      std::sort(rows.begin(), rows.end(), std::greater<std::pair<int64_t, int64_t>>());
      // The lengths of the first sample's indexes split the decoded letters into index and index2.
      const size_t l1 = samples.front().index1.size(), l2 = samples.front().index2.size();
      for (const auto& row : rows) {
        const std::string letters = DecodeBarcode(row.second, l1 + l2);
        const double c = static_cast<double>(row.first);
        if (twoIndexReads && l2 >= 1)
          expect.topUnknown += Printf("%d,%s,%s,%ld,%.6f,%.6f\n", lane, letters.substr(0, l1).c_str(),
                                      letters.substr(l1).c_str(), static_cast<long>(row.first),
                                      Ratio(c, static_cast<double>(unknownTotal)), Ratio(c, static_cast<double>(total)));
        else
          expect.topUnknown += Printf("%d,%s,,%ld,%.6f,%.6f\n", lane, letters.c_str(), static_cast<long>(row.first),
                                      Ratio(c, static_cast<double>(unknownTotal)), Ratio(c, static_cast<double>(total)));
      }
    }
  }

  // IndexMetricsOut.bin: per lane of the work items, sample, converted tile
  // and genomic read one record; little-endian, strings with a 16-bit
  // length.
  auto put = [&](uint64_t v, int bytes) {
    // Little-endian: put(0x0102, 2) appends 0x02 and then 0x01.
    for (int i = 0; i < bytes; ++i) expect.indexMetrics.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto putString = [&](const std::string& text) {
    put(text.size(), 2);
    expect.indexMetrics += text;
  };
  put(2, 1);
  // Without index reads only the leading byte is written.
  if (anyIndexRead) {
    std::vector<const GeneratedTile*> items;
    for (const GeneratedTile& t : run.tiles)
      if (t.item.lane >= firstLane && t.item.lane <= lastLane && (!options.tileSelected || options.tileSelected(t)))
        items.push_back(&t);
    int previous = -1;
    // Each change of lane in the order of run.tiles starts a block for that lane; the inner loop
    // collects all of the lane's selected tiles.
    for (const GeneratedTile* first : items) {
      const int lane = first->item.lane;
      if (lane == previous) continue;
      previous = lane;
      const auto& samples = lanes[static_cast<size_t>(lane)];
      for (size_t k = 0; k < samples.size(); ++k) {
        const Sample& s = samples[k];
        const SampleStats& ss = stats[static_cast<size_t>(lane)].samples[k + 1];
        for (const GeneratedTile* t : items) {
          if (t->item.lane != lane) continue;
          const int tileNumber = runfold_test::TileNumber(t->item);
          auto it = ss.readsByTile.find(tileNumber);
          // One record per genomic read of the run layout; the count is the sample's cluster count
          // on that tile, the same for every read.
          for (size_t g = 0; g < layout.genomicReads.size(); ++g) {
            put(static_cast<uint64_t>(lane), 2);
            put(static_cast<uint64_t>(tileNumber), 4);
            put(g + 1, 2);
            putString(s.index1 + (anyIndex2 ? "-" + s.index2 : std::string()));
            put(static_cast<uint64_t>(it == ss.readsByTile.end() ? 0 : it->second), 8);
            putString(s.id);
            putString(s.project.empty() ? "default" : s.project);
          }
        }
      }
    }
  }
  return expect;
}

}  // namespace runfold_acceptance
