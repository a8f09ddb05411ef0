// CBCL base-call files ("quenta" files): the header that lists the tiles of
// one lane, surface and cycle, and the operations on their tile blocks.
//
// File layout (little-endian, unaligned): version u16 (1), header_size u32,
// bits_per_basecall u8 (2), bits_per_qscore u8 (2), qval_num_bins u32 B,
// B bins {bin u32, score u32}, num_tile_records u32 T, T records {tile_num,
// num_clusters, uncompSize, compSize} (u32 each), non_pf_clusters_excluded
// u8; then one gzip member per tile in record order. An inflated block holds
// one 4-bit call per cluster, low nibble first; a nibble is base (bits 0-1)
// and quality bin (bits 2-3).
//
// A header is read on the driver thread and only read afterwards: the
// expansion and filter functions work on caller buffers and run
// concurrently on the tile-loading pool. A header is owned by whoever read
// or cloned it and released with free_quenta_header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct FlowCellInfo;
struct BCLConversionSettings;
struct WorkItem;
class IoFileReader;
class BufferPool;
class BufferQueue;
class ThreadPool;

struct qval_entry {
  uint32_t bin;
  uint32_t score;
};

struct tilerec_t {
  uint32_t tile_num;
  uint32_t num_clusters;
  uint32_t uncompSize;
  uint32_t compSize;
};

struct quenta_header_t {
  uint16_t version = 0;
  uint32_t header_size = 0;
  uint8_t bits_per_basecall = 0;
  uint8_t bits_per_qscore = 0;
  uint32_t qval_num_bins = 0;
  std::vector<qval_entry> qval_map;  // sorted by bin: entry k is bin k
  uint32_t num_tile_records = 0;
  std::vector<tilerec_t> tilerecs;
  uint8_t non_pf_clusters_excluded = 0;
};

// Per cycle (index cycle - 1), per surface (index surface - 1): the header
// (null: no usable file) and its size. The driver owns it.
using quenta_header_table = std::vector<std::vector<std::pair<quenta_header_t*, uint64_t>>>;

// 17 + 8B + 16T.
[[nodiscard]] uint64_t quenta_header_size_on_disk(const quenta_header_t* hdr);

// Parses a header from a byte source: `read(dst, n)` fills n bytes or
// returns false at the end of the data. Returns null and sets *reason to the
// corruption text ("file truncated", "version unrecognized", ...) on failure.
[[nodiscard]] quenta_header_t* parse_quenta_header(const std::function<bool(void*, size_t)>& read,
                                                   std::string* reason);
// The same over a byte image (for fuzzing and tests).
[[nodiscard]] quenta_header_t* parse_quenta_header_image(const uint8_t* data, size_t size, std::string* reason);

// Reads and checks the header of a CBCL file. Missing, unopenable or
// corrupt files are reported (warning, or in strict mode error and
// assertion) and give null with *size 0.
[[nodiscard]] quenta_header_t* read_quenta_header(const std::string& path, bool strict, uint64_t* size);
// Returns 0; short writes are assertion failures.
int write_quenta_header(const quenta_header_t* hdr, FILE* f);
void print_quenta_header(const quenta_header_t* hdr, FILE* f);
void print_quenta_gzip_header(const uint8_t* gz10, FILE* f);
[[nodiscard]] quenta_header_t* clone_quenta_header(const quenta_header_t* hdr);
void free_quenta_header(quenta_header_t* hdr);
void free_quenta_header_v(quenta_header_table& table);

[[nodiscard]] const tilerec_t* find_tilerec(const quenta_header_t* hdr, uint32_t tile);
[[nodiscard]] tilerec_t* find_tilerec(quenta_header_t* hdr, uint32_t tile);
void trec_update_size(tilerec_t* rec, uint32_t count, uint32_t compSize);
// surface * 1000 + swath * 100 + tile; with a section digit (0 or more) the
// five-digit number surface * 10000 + swath * 1000 + section * 100 + tile,
// as the CBCL files of runs with five-digit tile names record their tiles.
[[nodiscard]] int GenerateQuentaTileInt(int lane, int surface, int swath, int section, int tile);
// [*begin, *end) of the tile's block; a tile without record is an assertion.
void quenta_get_tile_byterange(const quenta_header_t* hdr, uint64_t headerSize, uint32_t tile, uint64_t* begin,
                               uint64_t* end);
// Readers over exactly the tile's block; the caller owns them. With
// `readers`, a local file is read on a job of that pool (see io_file_reader.h).
[[nodiscard]] IoFileReader* newIoFileReaderOnQuentaTile(const std::string& path, const quenta_header_t* hdr,
                                                        uint64_t headerSize, uint32_t tile, unsigned count,
                                                        unsigned long size);
[[nodiscard]] IoFileReader* newIoFileReaderOnQuentaTile(const std::string& path, const quenta_header_t* hdr,
                                                        uint64_t headerSize, uint32_t tile, BufferPool* pool);
[[nodiscard]] IoFileReader* newIoFileReaderOnQuentaTile(const std::string& path, const quenta_header_t* hdr,
                                                        uint64_t headerSize, uint32_t tile, BufferQueue* queue,
                                                        BufferPool* pool, ThreadPool* readers = nullptr);

// Scores of bins 0..3; a header without exactly 4 bins is an assertion.
void quenta_get_4qvals(const quenta_header_t* hdr, uint8_t qvals[4]);
// 0 when the nibble's bin scores 0, else score * 4 + base.
[[nodiscard]] uint8_t quenta_translate(const quenta_header_t* hdr, uint8_t nibble);

// Expands a packed block of s bytes into one base-call byte per cluster.
// The block must carry exactly n calls (2s == n, or 2s == n + 1 with an
// empty last high nibble); anything else is reported as corruption
// (warning and 1, or strict error and assertion). 0 on success with *outEnd
// after the last byte written. A null block succeeds without output.
[[nodiscard]] int cbcl_nibble_expansion_onebuffer(const uint8_t qvals[4], size_t n, uint8_t* dst, uint8_t* dstEnd,
                                                  const uint8_t* src, size_t s, int lane, int surface, int tile,
                                                  int cycle, bool strict, uint8_t** outEnd);
// Keeps the bytes of clusters whose filter flag has bit 0 set. m bytes must
// match the f filter flags exactly, else corruption as above. dst may be
// src (filtering in place); otherwise the two must not overlap.
[[nodiscard]] int cbcl_earlyfilter_onebuffer(const std::vector<uint8_t>& filter, uint8_t* dst, uint8_t* dstEnd,
                                             const uint8_t* src, size_t m, int lane, int surface, int tile,
                                             int cycle, bool strict, uint8_t** outEnd);
// Expansion without any check; dst holds n bytes.
void quenta_nibble_expansion(const quenta_header_t* hdr, const uint8_t* src, uint8_t* dst, size_t n);

// Leading cycles whose header for the surface is missing or still holds
// the non-passing clusters.
[[nodiscard]] int get_num_unfiltered_cycles(const quenta_header_table& table, int surface);
// True when the tile has no cluster to convert: the first filtered cycle
// that records it gives 0 clusters, or (no filtered cycle) its filter file
// passes none or cannot be read. A tile no filtered cycle records is missing,
// not empty: false, and its loading reports the missing cycles.
[[nodiscard]] bool quenta_tile_has_zero_clusters(const FlowCellInfo& fc, const BCLConversionSettings& settings,
                                                 const quenta_header_table& table, const WorkItem& wi);

// A tile block whose recorded compressed size falls up to 4 bytes short of
// its gzip member, as some instruments write them: accepted (0) when
// [in, inEnd) holds a gzip header and a deflate stream that ends inside it,
// followed by the member's whole CRC-32 and at most 3 bytes of its length
// field, the CRC-32 matches, those length bytes agree and the stream inflates
// to exactly expectedBytes bytes into [out, outEnd). 1 otherwise; outBytes
// gets the inflated count. Blocks with a whole trailer take the ordinary
// gzip path.
[[nodiscard]] int quenta_inflate_short_block(const uint8_t* in, const uint8_t* inEnd, uint8_t* out, uint8_t* outEnd,
                                             uint64_t expectedBytes, uint64_t& outBytes);

// Record queries.
[[nodiscard]] uint32_t quenta_clustercount(const quenta_header_t* hdr, uint32_t tile);
[[nodiscard]] uint32_t cluster_count_for_tile(const quenta_header_t* hdr, uint32_t tile);
[[nodiscard]] uint64_t quenta_get_clustercount_up_to_and_excluding_tile(const quenta_header_t* hdr, uint32_t tile);
[[nodiscard]] uint64_t quenta_get_clustercount_in_surface(const quenta_header_t* hdr);
[[nodiscard]] int cbcl_tile_info(const quenta_header_t* hdr, uint32_t tile, uint32_t* numClusters,
                                 uint32_t* compSize, uint32_t* uncompSize);
[[nodiscard]] int num_clusters_with_sampleid(const quenta_header_t* hdr, const std::vector<int>& sampleIds,
                                             int sampleId);
uint8_t assert_hdr_pf_clusters_excluded_equals(const quenta_header_t* hdr, uint8_t value);

// Diagnostic dumps of a CBCL file: header log and one .gz per tile block.
void dump_quenta_cbcl(const std::string& cbclPath, const std::string& outDir);
void dump_all_cbcls(const std::string& cbclPath, const std::string& runPath, const std::string& outRoot,
                    bool create);
