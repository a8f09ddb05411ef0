/*
 * Fills the process-wide register list and parameter list with the engines' fixed field database.
 * VEVA_DoInitDatabase appends, in this order, 128 adapter-trimming words, the mapper core fields,
 * six CRC tables and the aligner fields, and then adds every description. Each entry is built by
 * MakeField; table rows pass through AppendRows, which adds the unit prefix and the row's sign,
 * range and format. Nothing is cleared first, so each run of the builder appends a further copy of
 * every entry. InstallRegisterDatabase only hands the builder to SetRegisterDatabaseBuilder.
 */
#include "veva/registers/register_database.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "veva/public/veva_registers.h"
#include "veva/core/veva_state.h"

namespace veva {

namespace {

// Stored in m_unit. The trimming words and the CRC tables also use the mapper unit, and every
// mapper entry's name starts with "Mapper.".
constexpr uint8_t kMapperUnit = 0;
// Used only for the rows of kAlignerFields, whose names get the "Aligner." prefix.
constexpr uint8_t kAlignerUnit = 1;

// One single-word field: short name, address, width, signed, range flag,
// bounds, fixed-point format (fraction bits << 8 | integer bits).
struct FieldRow {
  // Name without its unit prefix. AppendRows prepends "Mapper." or "Aligner." to form the stored
  // name, and kDescriptions uses that same prefixed form.
  const char* name;
  // Byte address of the field's single 32-bit word. Mapper core rows lie in the Mapper Core
  // Configuration block (0x80200-0x805FF) and aligner rows in the Aligner Configuration block
  // (0xC0200-0xC05FF).
  uint32_t address;
  // Bits the field uses in its word, 1 to 32.
  uint8_t width;
  // 1 for a two's-complement field. For example, match-n-score has width 5, sign 1 and bounds
  // -16..15, which is the whole 5-bit signed range.
  uint8_t isSigned;
  // 1 when the bounds that follow apply. Every row with 0 here carries 0, 0 as bounds.
  uint8_t hasRange;
  int64_t minValue;
  int64_t maxValue;
  // A value of 0 means a plain integer. For example, rrna-bonus-const has 0x060A, which is 6
  // fraction bits and 10 integer bits: the "10.6 fixed point" of its description, and 16 bits in
  // total, matching its width.
  uint16_t fixedPoint;
};

// Help text for one field, keyed by the full prefixed name. Not every field has one; the trimming
// words and the CRC tables have none.
struct DescriptionRow {
  const char* name;
  // May carry the division-sign byte. The literal is split right after the \x escape, so the
  // escape ends there whatever text follows it.
  const char* description;
};

// Adapter trimming: per read (1, 2), end (5p, 3p), s 0-7 and p 0-3 one
// 32-bit word, in that nesting, from the trimming configuration block.
constexpr uint32_t kTrimBase = 0x40800;
// Eight steps times four patterns per read end. Over 2 reads and 2 ends that gives 128 words,
// which is 0x200 bytes: exactly the Adapter Trimming Configuration block, 0x40800 to 0x409FF.
constexpr int kTrimSteps = 8;
constexpr int kTrimPatterns = 4;
// Each trimming word uses its full 32 bits, with no sign, range or fixed-point format.
constexpr uint8_t kFullWord = 32;

// The six CRC tables of the hash address calculator, 40 words of 30 bits.
constexpr int kCrcTables = 6;
// Same placement as the CRC-table blocks in mapper_register.cc, whose 0xA0 bytes are these 40
// words.
constexpr uint32_t kCrcTableBase = 0x89000;
constexpr uint32_t kCrcTableStride = 0x100;
// One entry per table, with m_numWords 40, instead of one entry per word.
constexpr uint16_t kCrcTableWords = 40;
constexpr uint8_t kCrcTableWidth = 30;

// Descriptions hold the division sign as the single ISO-8859-1 byte 0xF7.
constexpr FieldRow kMapperCoreFields[] = {
    {"pri-seed-bases", 0x80200, 5, 0, 1, 8, 30, 0x0000},
    {"table-base-div64", 0x80210, 32, 0, 0, 0, 0, 0x0000},
    {"pri-crc-bits", 0x80220, 7, 0, 1, 16, 60, 0x0000},
    {"sec-crc-bits", 0x80224, 7, 0, 1, 16, 120, 0x0000},
    {"seed-period", 0x80228, 6, 0, 1, 1, 32, 0x0000},
    {"seed-pattern", 0x8022C, 32, 0, 0, 0, 0, 0x0000},
    {"max-seed-freq", 0x80234, 9, 0, 1, 1, 256, 0x0000},
    {"seed-old-age", 0x80238, 6, 0, 1, 0, 63, 0x0000},
    {"seed-max-age", 0x8023C, 6, 0, 1, 0, 63, 0x0000},
    {"chain-rad-lim", 0x80240, 4, 0, 1, 0, 15, 0x0000},
    {"chain-diam-lim", 0x80244, 4, 0, 1, 0, 15, 0x0000},
    {"chain-filt-ratio", 0x80248, 16, 0, 0, 0, 0, 0x0808},
    {"read-edge-seeds", 0x80250, 2, 0, 1, 0, 3, 0x0000},
    {"max-seed-chains", 0x80258, 9, 0, 1, 0, 511, 0x0000},
    {"edit-period", 0x8025C, 6, 0, 1, 1, 32, 0x0000},
    {"edit-pattern", 0x80260, 32, 0, 0, 0, 0, 0x0000},
    {"edit-seeds-limit", 0x80264, 17, 0, 0, 0, 0, 0x0000},
    {"edit-chain-limit", 0x80268, 17, 0, 0, 0, 0, 0x0000},
    {"edit-mode", 0x8026C, 2, 0, 1, 0, 3, 0x0000},
    {"table-size-64ths", 0x80270, 7, 0, 1, 33, 64, 0x0000},
    {"max-hifreq-hits", 0x80278, 9, 0, 1, 0, 511, 0x0000},
    {"map-orientations", 0x8027C, 2, 0, 1, 0, 2, 0x0000},
    {"ref-seed-interval", 0x80280, 12, 0, 1, 1, 256, 0x0408},
    {"rna-mode", 0x80290, 1, 0, 1, 0, 1, 0x0000},
    {"min-intron-bases", 0x80294, 8, 0, 0, 0, 0, 0x0000},
    {"max-intron-bases", 0x80298, 24, 0, 0, 0, 0, 0x0000},
    {"max-splice-gap", 0x8029C, 10, 0, 0, 0, 0, 0x0000},
    {"max-splice-olap", 0x802A0, 10, 0, 0, 0, 0, 0x0000},
    {"splice-olap-adj", 0x802A4, 10, 0, 0, 0, 0, 0x0000},
    {"rna-filt-ratio", 0x802A8, 8, 0, 0, 0, 0, 0x0000},
    {"rna-max-covg-gap", 0x802AC, 12, 0, 0, 0, 0, 0x0000},
    {"rna-span-log-min", 0x802B0, 5, 0, 1, 8, 23, 0x0000},
    {"rna-max-recurs", 0x802B4, 24, 0, 0, 0, 0, 0x0000},
    {"sjs-base-div64", 0x802B8, 32, 0, 0, 0, 0, 0x0000},
    {"enable-ann-sjs", 0x802BC, 1, 0, 1, 0, 1, 0x0000},
    {"ann-sj-max-indel", 0x802C0, 6, 0, 1, 0, 63, 0x0000},
    {"enable-anchors", 0x802C4, 1, 0, 1, 0, 1, 0x0000},
    {"trace-read-id", 0x802C8, 32, 0, 0, 0, 0, 0x0000},
    {"trace-offset", 0x802CC, 16, 0, 0, 0, 0, 0x0000},
    {"trace-mode", 0x802D0, 32, 0, 0, 0, 0, 0x0000},
    {"max-dram-reqs", 0x802D4, 8, 0, 1, 0, 255, 0x0000},
    {"ref-alt-seed", 0x802D8, 32, 0, 0, 0, 0, 0x0000},
    {"alt-aware", 0x802DC, 1, 0, 1, 0, 1, 0x0000},
    {"extab-base-div64", 0x802E0, 32, 0, 0, 0, 0, 0x0000},
    {"intvl-seed-length", 0x802E4, 8, 0, 1, 0, 255, 0x0000},
    {"intvl-seed-longer", 0x802E8, 8, 0, 1, 0, 255, 0x0000},
    {"intvl-min-chains", 0x802EC, 9, 0, 1, 0, 511, 0x0000},
    {"intvl-target-hits", 0x802F0, 9, 0, 1, 0, 256, 0x0000},
    {"intvl-max-hits", 0x802F4, 9, 0, 1, 0, 256, 0x0000},
    {"intvl-sample-hits", 0x802F8, 9, 0, 1, 0, 256, 0x0000},
    {"trim-steps", 0x802FC, 32, 0, 0, 0, 0, 0x0000},
    {"cut-bases", 0x80300, 32, 0, 0, 0, 0, 0x0000},
    {"qual-cutoff", 0x80308, 32, 0, 0, 0, 0, 0x0000},
    {"min-trim-bases", 0x8030C, 32, 0, 0, 0, 0, 0x0000},
    {"min-read-len", 0x80310, 32, 0, 0, 0, 0, 0x0000},
    {"max-read-len", 0x80314, 32, 0, 0, 0, 0, 0x0000},
    {"max-lowq-bases", 0x80318, 32, 0, 0, 0, 0, 0x0000},
    {"max-lowq-ratio", 0x8031C, 32, 0, 0, 0, 0, 0x0000},
    {"adapter-min-trim", 0x80320, 6, 0, 1, 0, 63, 0x0000},
    {"trim-flags", 0x80324, 10, 0, 0, 0, 0, 0x0000},
    {"n-base-qual", 0x80328, 6, 0, 1, 0, 63, 0x0000},
    {"filter-dummy-len", 0x8032C, 8, 0, 1, 0, 255, 0x0000},
    {"dark-base", 0x80330, 2, 0, 1, 0, 3, 0x0000},
    {"filt-good-qual", 0x80334, 6, 0, 1, 0, 63, 0x0000},
    {"polyg-kmer-len", 0x80338, 6, 0, 1, 0, 63, 0x0000},
    {"polyg-kmer-non-g", 0x8033C, 6, 0, 1, 0, 63, 0x0000},
    {"polyg-g-score", 0x80340, 32, 0, 0, 0, 0, 0x0000},
    {"polyg-min-trim", 0x80344, 32, 0, 0, 0, 0, 0x0000},
    {"polyg-early-exit", 0x80348, 32, 1, 0, 0, 0, 0x0000},
    {"pos-bin-gran-sel", 0x8034C, 3, 0, 1, 0, 7, 0x0000},
    {"stats-source-sel", 0x80350, 1, 0, 1, 0, 1, 0x0000},
    {"trim-steps-soft", 0x80354, 16, 0, 0, 0, 0, 0x0000},
    {"methyl-map-mode", 0x80358, 2, 0, 1, 0, 3, 0x0000},
    {"reduce-seed-ext", 0x8035C, 1, 0, 1, 0, 1, 0x0000},
};

// Same layout as kMapperCoreFields. The field addresses run upward from 0xC0200 to 0xC0398 with
// gaps, and every row describes one word.
constexpr FieldRow kAlignerFields[] = {
    {"ref-base-div64", 0xC0200, 32, 0, 0, 0, 0, 0x0000},
    {"match-n-score", 0xC0204, 5, 1, 1, -16, 15, 0x0000},
    {"gap-ext-pen", 0xC0208, 4, 0, 1, 0, 15, 0x0000},
    {"unclip-score", 0xC020C, 7, 0, 1, 0, 127, 0x0000},
    {"sw-early-max", 0xC0210, 20, 0, 0, 0, 0, 0x0000},
    {"global", 0xC0214, 1, 0, 1, 0, 1, 0x0000},
    {"aln-enable", 0xC0218, 1, 0, 1, 0, 1, 0x0000},
    {"steer-delta", 0xC021C, 12, 0, 0, 0, 0, 0x0000},
    {"rna-max-insert", 0xC022C, 24, 0, 0, 0, 0, 0x0000},
    {"pe-max-penalty", 0xC024C, 8, 0, 1, 0, 255, 0x0000},
    {"aln-min-score", 0xC0250, 32, 1, 0, 0, 0, 0x0000},
    {"mapq-coeff-scaled", 0xC0254, 16, 0, 1, 0, 256, 0x0808},
    {"hw-mapq-max", 0xC0258, 8, 0, 1, 0, 255, 0x0000},
    {"supp-aligns", 0xC025C, 5, 0, 1, 0, 30, 0x0000},
    {"sec-aligns", 0xC0260, 5, 0, 1, 0, 30, 0x0000},
    {"supp-as-sec", 0xC0264, 1, 0, 1, 0, 1, 0x0000},
    {"hard-clips", 0xC0268, 3, 0, 0, 0, 0, 0x0000},
    {"max-rescues", 0xC0270, 10, 0, 1, 0, 1023, 0x0000},
    {"disable-lfsr", 0xC0274, 1, 0, 1, 0, 1, 0x0000},
    {"aln-en-mask", 0xC0278, 4, 0, 0, 0, 0, 0x0000},
    {"resc-nopair-len", 0xC027C, 17, 0, 0, 0, 0, 0x0000},
    {"resc-ifpair-len", 0xC0280, 17, 0, 0, 0, 0, 0x0000},
    {"leftalign-mode", 0xC0284, 2, 0, 1, 0, 2, 0x0000},
    {"align-direction", 0xC0288, 4, 0, 1, 0, 8, 0x0000},
    {"no-unclip-score", 0xC028C, 1, 0, 1, 0, 1, 0x0000},
    {"unpaired-pen", 0xC0290, 8, 0, 1, 0, 255, 0x0000},
    {"rescue-kmer-len", 0xC0294, 6, 0, 1, 0, 48, 0x0000},
    {"rescue-max-snps", 0xC0298, 6, 0, 1, 0, 48, 0x0000},
    {"seed-len-inv", 0xC029C, 12, 0, 0, 0, 0, 0x0C00},
    {"filt-clip1-unpr", 0xC02A8, 16, 1, 0, 0, 0, 0x0000},
    {"filt-clip2-unpr", 0xC02AC, 16, 1, 0, 0, 0, 0x0000},
    {"filt-clip1-pair", 0xC02B0, 16, 1, 0, 0, 0, 0x0000},
    {"filt-clip2-pair", 0xC02B4, 16, 1, 0, 0, 0, 0x0000},
    {"dedup-min-qual", 0xC02B8, 6, 0, 1, 0, 63, 0x0000},
    {"mapq-min-len", 0xC02BC, 8, 0, 1, 0, 255, 0x0000},
    {"filt-min-qual", 0xC02C0, 6, 0, 1, 0, 63, 0x0000},
    {"rescue-hifreq", 0xC02CC, 1, 0, 1, 0, 1, 0x0000},
    {"backtrace-delay", 0xC02D0, 8, 0, 1, 0, 255, 0x0000},
    {"idx-base-div64", 0xC02D4, 32, 0, 0, 0, 0, 0x0000},
    {"intr-motif0-pen", 0xC02E0, 12, 0, 0, 0, 0, 0x0000},
    {"intr-motif12-pen", 0xC02E4, 12, 0, 0, 0, 0, 0x0000},
    {"intr-motif34-pen", 0xC02E8, 12, 0, 0, 0, 0, 0x0000},
    {"intr-motif56-pen", 0xC02EC, 12, 0, 0, 0, 0, 0x0000},
    {"max-stitch-olap", 0xC02F0, 8, 0, 0, 0, 0, 0x0000},
    {"exon-jump-en", 0xC02F4, 1, 0, 1, 0, 1, 0x0000},
    {"no-ambig-strand", 0xC02F8, 1, 0, 1, 0, 1, 0x0000},
    {"rna-pair-pen-rat", 0xC02FC, 12, 0, 1, 0, 64, 0x0606},
    {"no-unpaired", 0xC0300, 1, 0, 1, 0, 1, 0x0000},
    {"stitch-skip-bias", 0xC0304, 12, 0, 0, 0, 0, 0x0000},
    {"mapq-strict-sjs", 0xC0308, 1, 0, 1, 0, 1, 0x0000},
    {"give-pair-score", 0xC030C, 1, 0, 1, 0, 1, 0x0000},
    {"min-score-coeff", 0xC0310, 17, 0, 1, -64, 64, 0x0A07},
    {"match-score", 0xC0314, 5, 1, 1, -32, 31, 0x0000},
    {"mismatch-pen", 0xC0318, 6, 0, 1, 0, 63, 0x0000},
    {"gap-open-pen", 0xC031C, 7, 0, 1, 0, 127, 0x0000},
    {"no-noncan-motifs", 0xC0320, 2, 0, 1, 0, 2, 0x0000},
    {"sec-phred-delta", 0xC0324, 8, 0, 1, 0, 255, 0x0000},
    {"sec-aligns-hard", 0xC0328, 1, 0, 1, 0, 1, 0x0000},
    {"min-overhang", 0xC032C, 6, 0, 1, 1, 63, 0x0000},
    {"min-overhang-ann", 0xC0330, 6, 0, 1, 1, 63, 0x0000},
    {"supp-min-score-adj", 0xC0334, 24, 0, 0, 0, 0, 0x0000},
    {"sec-score-delta", 0xC0344, 16, 0, 0, 0, 0, 0x0000},
    {"en-chimeric-aln", 0xC0348, 1, 0, 1, 0, 1, 0x0000},
    {"en-alt-hap-aln", 0xC034C, 1, 0, 1, 0, 1, 0x0000},
    {"chicken", 0xC0350, 32, 0, 0, 0, 0, 0x0000},
    {"mapq-floor-1snp", 0xC0354, 8, 0, 1, 0, 255, 0x0000},
    {"fix-overlap-mapq", 0xC0358, 1, 0, 1, 0, 1, 0x0000},
    {"no-align-score", 0xC035C, 24, 1, 0, 0, 0, 0x0000},
    {"sw-burst-diffs", 0xC0360, 1, 0, 1, 0, 1, 0x0000},
    {"sw-all", 0xC0364, 1, 0, 1, 0, 1, 0x0000},
    {"paired-mate-info", 0xC0368, 1, 0, 1, 0, 1, 0x0000},
    {"rrna-bonus-const", 0xC036C, 16, 0, 1, 0, 1024, 0x060A},
    {"rrna-bonus-coeff", 0xC0370, 16, 0, 1, 0, 16, 0x0C04},
    {"xs-pair-penalty", 0xC0374, 8, 1, 1, -128, 127, 0x0000},
    {"rrna-ref-id", 0xC0378, 24, 0, 0, 0, 0, 0x0000},
    {"sw-extra-intvl", 0xC037C, 2, 0, 1, 0, 2, 0x0000},
    {"sample-mapq0", 0xC0380, 2, 0, 1, 0, 2, 0x0000},
    {"rrna-mode", 0xC0384, 2, 0, 1, 0, 3, 0x0000},
    {"methyl-aln-mode", 0xC0388, 2, 0, 1, 0, 3, 0x0000},
    {"clip-pe-overhang", 0xC038C, 2, 0, 1, 0, 2, 0x0000},
    {"bed-base-div64", 0xC0390, 32, 0, 0, 0, 0, 0x0000},
    {"bed-score-bonus", 0xC0394, 12, 0, 1, -2048, 2047, 0x0000},
    {"hard-clip-tags", 0xC0398, 3, 0, 0, 0, 0, 0x0000},
};

// Pairs are added to the parameter list in this order. Add does not check them against the
// register list or for repeats, so a name missing from the field tables is still added.
constexpr DescriptionRow kDescriptions[] = {
    {"Mapper.seed-old-age", "Max distance \xF7" " 16 for chain seed to impose radius limit"},
    {"Mapper.seed-max-age", "Max distance \xF7" " 16 for chain seed to impose diameter limit"},
    {"Mapper.chain-rad-lim", "Max delta \xF7" " 4 of new seed outside chain extreme diagonals"},
    {"Mapper.chain-diam-lim", "Max delta \xF7" " 4 of new seed from any diagonal in chain"},
    {"Mapper.read-edge-seeds", "Force generating N seeds at beginning and end of read"},
    {"Mapper.max-seed-chains", "Maximum seed chains to generate per read"},
    {"Mapper.edit-chain-limit", "Maximum chain length in a read to qualify for seed editing"},
    {"Mapper.edit-mode", "0=No edits, 1=Chain len test, 2=Paired chain len test, 3=Edit all std seeds"},
    {"Mapper.table-size-64ths", "Squeeze ratio of primary hash table is N/64 (refinement of pri-size-16ths)"},
    {"Mapper.max-hifreq-hits", "Max random sample hits with HIFREQ or EXTEND records to accept per read"},
    {"Mapper.map-orientations", "0=Normal, 1=No Rev Comp, 2=No Forward  (paired end requires Normal)"},
    {"Mapper.min-intron-bases", "Minimum reference deletion length reported as an intron"},
    {"Mapper.max-intron-bases", "Maximum intron length reported"},
    {"Mapper.max-splice-gap", "Maximum gap between seed chains eligible as an intron splice"},
    {"Mapper.max-splice-olap", "Maximum overlap between seed chains eligible as an intron splice"},
    {"Mapper.splice-olap-adj", "Bases unoverlapped portion must exceed overlapped portion for intron splice"},
    {"Mapper.rna-filt-ratio", "For RNA filtering, cost ratio of log reference span over read coverage deficit"},
    {"Mapper.rna-max-covg-gap", "For RNA filtering, maximum read coverage deficit for unfiltered scaffold"},
    {"Mapper.rna-span-log-min", "Highest log2 RNA reference span before likelihood decay"},
    {"Mapper.rna-max-recurs", "Maximum recursion steps to extract RNA scaffolds from seed chains"},
    {"Mapper.sjs-base-div64", "Annotated splice junction table base address, divided by 64 bytes"},
    {"Mapper.enable-ann-sjs", "Set to enable use of annotated splice junctions"},
    {"Mapper.ann-sj-max-indel", "Maximum indel length to expect near an annotated splice junction"},
    {"Mapper.enable-anchors", "Set to enable seed mapping in lists of anchor reference bins"},
    {"Mapper.trace-read-id", "In checksum build, read ID targeted for signal trace"},
    {"Mapper.trace-offset", "In checksum build, initial signal trace cycles to skip"},
    {"Mapper.trace-mode", "In checksum build, control fields for signal trace"},
    {"Mapper.max-dram-reqs", "Maximum outstanding DRAM requests the engine allows, zero for unlimited"},
    {"Mapper.intvl-seed-length", "Process best interval if its seed is at least this long"},
    {"Mapper.intvl-seed-longer", "Process best interval if its seed is this much longer than any matched seed"},
    {"Mapper.intvl-min-chains", "Process best interval if fewer than this many seed chains were constructed"},
    {"Mapper.intvl-target-hits", "Best interval chosen for most hits below this threshold, longest seed above"},
    {"Mapper.intvl-max-hits", "Process entire best interval if it contains this many hits or fewer"},
    {"Mapper.intvl-sample-hits", "Randomly sample this many hits from a long best interval"},
    {"Mapper.trim-steps", "[8 steps][4 bits] Step numbers 0-7, stop on 0xF (0x76543210 = full default order)"},
    {"Mapper.cut-bases", "[2 mates][2 ends][8 bits] Bases to unconditionally trim"},
    {"Mapper.qual-cutoff", "[2 mates][2 ends][8 bits] Quality cutoff for quality trimming (0xFF = disable)"},
    {"Mapper.min-trim-bases", "[2 mates][2 ends][8 bits] Minimum bases trimmed from each end"},
    {"Mapper.min-read-len", "[2 mates][16 bits] Minimum post-trim length to not filter (0x0000 = disable)"},
    {"Mapper.max-read-len", "[2 mates][16 bits] Maximum post-trim length to not filter (0xFFFF = disable)"},
    {"Mapper.max-lowq-bases", "[2 mates][16 bits] Maximum post-trim low-Q bases to not filter (0xFFFF = disable)"},
    {"Mapper.max-lowq-ratio", "[2 mates][0.16 bit fixed point] Max low-Q fraction to not filter (0xFFFF = disable)"},
    {"Mapper.adapter-min-trim", "Minimum length of adapter to trim from the end of a read"},
    {"Mapper.trim-flags", "[0] filter_if_adapter, [1] filter_no_adapter, [2] trim_rrbs_5p, [3] trim_rrbs_3p, [4-7] reserved, [8] filter_set_flag, [9] disable_mapping"},
    {"Mapper.n-base-qual", "Assumed FASTQ base quality of N bases, for quality/polyG trimming"},
    {"Mapper.filter-dummy-len", "Length of NN..NN dummy reads output on filtering"},
    {"Mapper.dark-base", "The dark base (G) in 2-channel sequencing, for Poly-G detection and trimming"},
    {"Mapper.filt-good-qual", "Minimum non-N base quality not counted for low-quality trimming"},
    {"Mapper.polyg-kmer-len", "K-mer length examined for poly-G artifact detection"},
    {"Mapper.polyg-kmer-non-g", "Maximum non-dark bases in K-mer for poly-G artifact detection"},
    {"Mapper.polyg-g-score", "[2 mates][2 ends][8 bits] Score per G base for poly-G trimming (0x00 = disable)"},
    {"Mapper.polyg-min-trim", "[2 mates][2 ends][8 bits] Minimum bases trimmed by poly-G trimming"},
    {"Mapper.polyg-early-exit", "(signed) Score threshold for poly-G trimming early exit (should be negative)"},
    {"Mapper.pos-bin-gran-sel", "Log2 of how many position bins are the same size before doubling"},
    {"Mapper.stats-source-sel", "Selects which mate the read stats register address space accesses"},
    {"Mapper.trim-steps-soft", "Bit mask of trimming steps in 'soft' mode, affecting seed mapping only"},
    {"Mapper.methyl-map-mode", "What seed mapping conversion to try during mapping. 0 = No conversions, 1 = R1 C->T, R2 G->A, 2 = R1 G->A, R2 C->T, 3 = Both C->T and G->A conversions, for each mate"},
    {"Mapper.max-seed-freq", "Terminate seed extension after hitting max seed freq. 0: Use default unless overridden by RNA. Range [1-256]"},
    {"Mapper.reduce-seed-ext", "If set, seed extension will terminate as early as possible, while satisfying max-seed-freq"},
    {"Aligner.match-n-score", "(signed) Score increment for matching a reference 'N'"},
    {"Aligner.gap-ext-pen", "Score penalty for gap extension"},
    {"Aligner.unclip-score", "Score bonus for reaching each edge of the read"},
    {"Aligner.sw-early-max", "Maximum bases before first mapped seed to begin aligning"},
    {"Aligner.global", "If alignment is global (N-W) rather than local (S-W)"},
    {"Aligner.aln-enable", "If the aligner is enabled; else intermediate mapper output"},
    {"Aligner.steer-delta", "Score delta below wavefront max for automatic steering thresh"},
    {"Aligner.rna-max-insert", "Maximum insert size for proper pairing in RNA mode"},
    {"Aligner.pe-max-penalty", "Maximum pairing penalty in Phred scale; max MAPQ bonus for pairing"},
    {"Aligner.aln-min-score", "(signed) Minimum alignment score to report; baseline for MAPQ"},
    {"Aligner.hw-mapq-max", "Ceiling on reported MAPQ"},
    {"Aligner.supp-aligns", "Maximum supplementary (chimeric) alignments to report per read"},
    {"Aligner.sec-aligns", "Maximum secondary (suboptimal) alignments to report per read"},
    {"Aligner.supp-as-sec", "If supplementary alignments should be reported with secondary flag"},
    {"Aligner.hard-clips", "Flags for hard clipping: [0] primary, [1] supplementary, [2] secondary"},
    {"Aligner.max-rescues", "Maximum rescue alignments per read pair"},
    {"Aligner.disable-lfsr", "Set to disable LFSR randomizer for score comparisons"},
    {"Aligner.aln-en-mask", "Mask with '1' for each S-W aligner to enable"},
    {"Aligner.resc-nopair-len", "Minimum chain length - 1 for rescue alignment, if no paired chains found"},
    {"Aligner.resc-ifpair-len", "Minimum chain length - 1 for rescue alignment, if some paired chain found"},
    {"Aligner.leftalign-mode", "Indel left alignment mode:  0=disabled, 1=enabled, 2=aggressive"},
    {"Aligner.align-direction", "Final alignment direction: 0-3=prefer (ref-fwd/ref-rev/qry-fwd/qry-rev), 4-7=force (ref-fwd/ref-rev/qry-fwd/qry-rev), 8=any"},
    {"Aligner.no-unclip-score", "If the unclipped alignment bonus should be omitted from scores"},
    {"Aligner.unpaired-pen", "Penality for unpaired alignments in Phred scale"},
    {"Aligner.rescue-kmer-len", "K-mer length to match at each end of read in paired end rescue scanning"},
    {"Aligner.rescue-max-snps", "Maximum SNPs for a K-mer to match in paired end rescue scanning"},
    {"Aligner.seed-len-inv", "(0.12 fixed point) 1 divided by the primary seed length"},
    {"Aligner.filt-clip1-unpr", "(signed) S-W filter score delta threshold, single clip, unpaired"},
    {"Aligner.filt-clip2-unpr", "(signed) S-W filter score delta threshold, double clip, unpaired"},
    {"Aligner.filt-clip1-pair", "(signed) S-W filter score delta threshold, single clip, paired"},
    {"Aligner.filt-clip2-pair", "(signed) S-W filter score delta threshold, double clip, paired"},
    {"Aligner.dedup-min-qual", "Minimum base quality for calculating read quality metric for deduplication"},
    {"Aligner.mapq-min-len", "Read length floor for computing MAPQ scaling factor"},
    {"Aligner.filt-min-qual", "Minimum base quality to count in clipping for S-W filter"},
    {"Aligner.rescue-hifreq", "Set for rescue scans from random sample chains (instead of oracle)"},
    {"Aligner.backtrace-delay", "Delay from long backtrace to new alignment, for bug 608 race condition"},
    {"Aligner.intr-motif0-pen", "Spliced alignment score penalty for non-canonical intron motifs"},
    {"Aligner.intr-motif12-pen", "Spliced alignment score penalty for intron motifs 1 and 2"},
    {"Aligner.intr-motif34-pen", "Spliced alignment score penalty for intron motifs 3 and 4"},
    {"Aligner.intr-motif56-pen", "Spliced alignment score penalty for intron motifs 5 and 6"},
    {"Aligner.max-stitch-olap", "Maximum distance splice junction stitching will scan into each seed chain"},
    {"Aligner.exon-jump-en", "Set to enable splice junction stitching to skip a seed chain"},
    {"Aligner.no-ambig-strand", "Set to suppress RNA alignments with ambiguous XS (strand) tag, for Cufflinks"},
    {"Aligner.rna-pair-pen-rat", "(6.6 fixed point) For RNA, ratio from log2 reference span to Phred unlikelihood"},
    {"Aligner.no-unpaired", "If only properly paired alignments should be reported for paired reads"},
    {"Aligner.stitch-skip-bias", "Splice stitching score bonus for no splice, skipping the weaker seed chain"},
    {"Aligner.mapq-strict-sjs", "Set to return lower MAPQ when splice junctions are ambiguous"},
    {"Aligner.give-pair-score", "Set to output alignment pair score instead of suboptimal alignment score"},
    {"Aligner.min-score-coeff", "(signed 7.10 fixed point) Adjustment to aln-min-score per read base"},
    {"Aligner.match-score", "(signed) Alignment score for matching bases"},
    {"Aligner.mismatch-pen", "Alignment score penalty for mismatching bases"},
    {"Aligner.gap-open-pen", "Alignment score penalty for beginning an insertion or deletion"},
    {"Aligner.no-noncan-motifs", "2 = Remove noncanonical motif splice junctions, 1 = remove unless annotated"},
    {"Aligner.sec-phred-delta", "Only secondary alignments with likelihood within this phred of the primary"},
    {"Aligner.sec-aligns-hard", "Set to force unmapped when not all secondary alignments can be output"},
    {"Aligner.min-overhang", "Minimum overhang on each side of a splice junction"},
    {"Aligner.min-overhang-ann", "Minimum overhang on each side of an annotated splice junction"},
    {"Aligner.supp-min-score-adj", "Amount to increase minimum alignment score for supplementary alignments"},
    {"Aligner.sec-score-delta", "Secondary aligns allowed with pair score no more than this far below primary"},
    {"Aligner.en-chimeric-aln", "Allows chimeric alignments to be output, as supplementary"},
    {"Aligner.en-alt-hap-aln", "Allows alternate contig alignments to be output, as supplementary"},
    {"Aligner.chicken", "Chicken switches"},
    {"Aligner.mapq-floor-1snp", "Minimum MAPQ when the best score exceeds others by at least one SNP cost"},
    {"Aligner.fix-overlap-mapq", "Set to exclude duplicate score contributions for MAPQ where mates overlap"},
    {"Aligner.no-align-score", "(signed) Alignment score returned when no alignment is found"},
    {"Aligner.sw-burst-diffs", "Set to trigger Smith-Waterman on burst errors in unclipped gapless alignments"},
    {"Aligner.sw-all", "Set to trigger Smith-Waterman on all alignment candidates (slow)"},
    {"Aligner.paired-mate-info", "Set for secondary alignments to reference properly paired mate alignments"},
    {"Aligner.rrna-bonus-const", "(unsigned 10.6 fixed point) Constant term of rRNA contig score bonus"},
    {"Aligner.rrna-bonus-coeff", "(unsigned 4.12 fixed point) rRNA contig score bonus per read base"},
    {"Aligner.xs-pair-penalty", "(signed) Minimum phred XS pairing penalty in XS MAPQ heuristic"},
    {"Aligner.rrna-ref-id", "ID of rRNA reference sequence"},
    {"Aligner.sw-extra-intvl", "1 = Force S-W for clipped random samples, 2=also complete extra intervals"},
    {"Aligner.sample-mapq0", "1 = Force MAPQ=0 for random sample matches, 2=also complete extra intervals"},
    {"Aligner.rrna-mode", "0=normal, 1=single alignment, 2=unmap read, 3=unmap template"},
    {"Aligner.methyl-aln-mode", "Bit 0: Convert read bases for alignment. Bit 1: Restrict alignment orientations"},
    {"Aligner.clip-pe-overhang", "0=none, 1=soft-clip, 2=hard-clip"},
    {"Aligner.bed-base-div64", "Alignment score boost intervals bit mask base address, divided by 64 bytes"},
    {"Aligner.bed-score-bonus", "Alignment score bonus value for intervals overlapping BED file, 12 bit signed int"},
    {"Aligner.hard-clip-tags", "Flags put hard-clipped bases in XB/XQ tags: [0] primary, [1] supplementary, [2] secondary"},
};

// Fills only the placement fields. Sign, range flag, bounds and fixed-point format keep their
// default 0, and m_values stays empty for configuration code to fill later.
VardexRegister MakeField(std::string name, uint8_t unit, uint16_t words, uint32_t address, uint8_t width) {
  VardexRegister r;
  r.m_name = std::move(name);
  r.m_unit = unit;
  r.m_numWords = words;
  r.m_address = address;
  r.m_width = width;
  return r;
}

// Copies count rows in table order. The callers compute count as sizeof(array) / sizeof(element),
// so adding a row to a table needs no other change.
void AppendRows(std::vector<VardexRegister>& list, const char* prefix, uint8_t unit, const FieldRow* rows,
                size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const FieldRow& row = rows[i];
    // One word per row. For example, "Aligner." + "gap-ext-pen" is stored as Aligner.gap-ext-pen
    // at 0xC0208 with width 4.
    VardexRegister r = MakeField(std::string(prefix) + row.name, unit, 1, row.address, row.width);
    // Overwrites the zero defaults left by MakeField with the row's own values.
    r.m_signed = row.isSigned;
    r.m_hasRange = row.hasRange;
    r.m_minValue = row.minValue;
    r.m_maxValue = row.maxValue;
    r.m_fixedPoint = row.fixedPoint;
    // Moved into the list, so the name string is not copied a second time.
    list.push_back(std::move(r));
  }
}

}  // namespace

// Fills both process-wide lists through pointers from veva_state. It does not clear them first, so
// the entries follow any that are already present.
void VEVA_DoInitDatabase() {
  std::vector<VardexRegister>& list = *VEVA_GetRegistersList();
  // The address advances by one word per generated entry, so the loop nesting order fixes every
  // word's place.
  uint32_t address = kTrimBase;
  // Nesting order is read, end, step, pattern. For example, r2-3p-s5-p2 is word ((1×2+1)×8+5)×4+2
  // = 118, at 0x40800 + 118×4 = 0x409D8. The last word, r2-3p-s7-p3, lands at 0x409FC.
  for (const char* read : {"1", "2"}) {
    for (const char* end : {"5p", "3p"}) {
      for (int s = 0; s < kTrimSteps; ++s) {
        for (int p = 0; p < kTrimPatterns; ++p) {
          const std::string name = std::string("Mapper.adapter-trim-r") + read + "-" + end + "-s" +
                                   std::to_string(s) + "-p" + std::to_string(p);
          // Named like Mapper.adapter-trim-r1-5p-s0-p0, one full 32-bit word each.
          list.push_back(MakeField(name, kMapperUnit, 1, address, kFullWord));
          address += 4;
        }
      }
    }
  }
  // Mapper core fields follow the 128 trimming words, in table order.
  AppendRows(list, "Mapper.", kMapperUnit, kMapperCoreFields, sizeof(kMapperCoreFields) / sizeof(kMapperCoreFields[0]));
  // Table k is named Mapper.crc-table-k and starts at 0x89000 + 0x100 × k. For example, table 3 is
  // at 0x89300, with 40 words of 30 bits.
  for (int k = 0; k < kCrcTables; ++k) {
    list.push_back(MakeField("Mapper.crc-table-" + std::to_string(k), kMapperUnit, kCrcTableWords,
                             kCrcTableBase + kCrcTableStride * static_cast<uint32_t>(k), kCrcTableWidth));
  }
  // Aligner fields come last in the register list, after all mapper entries.
  AppendRows(list, "Aligner.", kAlignerUnit, kAlignerFields, sizeof(kAlignerFields) / sizeof(kAlignerFields[0]));

  // The descriptions go to a second process-wide list, not onto the register entries.
  VardexParameterList& params = *VEVA_GetParameterList();
  // Add copies both texts, so the list does not depend on the table's storage.
  for (const DescriptionRow& row : kDescriptions) params.Add(row.name, row.description);
}

// Passes the builder's address to SetRegisterDatabaseBuilder. The (void) cast discards its result.
void InstallRegisterDatabase() { (void)SetRegisterDatabaseBuilder(&VEVA_DoInitDatabase); }

}  // namespace veva
