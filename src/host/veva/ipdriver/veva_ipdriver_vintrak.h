// veva::VintrakDriver: the image driver of the cards' FPGA images. It tells
// the board how many engine clusters and DMA streams the loaded image has
// and which accelerator functions (AFU mask bits) each offers, finds named
// register fields in the register-field database, is the codec of the
// Smith-Waterman job and result records, and sums engine statistics over
// the clusters a caller selects, or averages them from result-dump files.
//
// Records (all words little-endian; bit 31 of a record's first word marks a
// record, bit 29 tells Smith-Waterman (set) from HMM (clear)):
//  - SmW job: header (bits 0-9 first sequence length L1; bits 31-29 = 101),
//    job id, L1 packed bases (4 bits each, 8 per word, codes 0-4 = "ACGTN"),
//    second header (bits 0-9 L2; bits 31-29 = 111), a word, L2 packed bases.
//  - SmW result: header (bits 28-31 = 0xA, bits 16-18 subcode, bits 0-15
//    record size), level0 and level1 bytes, four u16 aux values, job id,
//    count word (bits 0-19 value, bits 21-31 opcode count n), n 16-bit
//    opcodes (an odd count puts the first one in the upper half of the first
//    word), zero padding to a multiple of 32 bytes. A zero header ends a
//    list of results.
// The codec works in place: short buffers answer 0 or false; a result cut
// by the end of its buffer, a foreign header, an opcode wider than 16 bits
// and an invalid base code fail the layer's way (VevaException).
//
// The board-less form serves the codec only. The bound form reads the card
// through its board's virtual register operations; every board-wide
// statistics call brackets its reads with the board's Connect/Disconnect.
// The driver holds no lock and no state besides its board.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "veva/public/veva_board.h"
#include "veva/public/veva_registers.h"

namespace veva {

class VintrakDriver : public IpDriver {
 public:
  // AFU ids as bits of a mask.
  static constexpr uint32_t kAfuDnaMapperBit = 1u << 0;
  static constexpr uint32_t kAfuRnaMapperBit = 1u << 1;
  static constexpr uint32_t kAfuVbamLoopbackBit = 1u << 2;
  static constexpr uint32_t kAfuSimpleLoopbackBit = 1u << 3;
  static constexpr uint32_t kAfuHmmBit = 1u << 4;
  static constexpr uint32_t kAfuUnzipBit = 1u << 5;
  static constexpr uint32_t kAfuZipBit = 1u << 6;
  static constexpr uint32_t kAfuSmwBit = 1u << 7;
  // Streams whose capabilities the image describes.
  static constexpr int kCapabilityStreams = 4;
  // Counts a board without a card reports.
  static constexpr int kSoftwareClusters = 4;
  static constexpr int kSoftwareStreams = 4;
  // Bytes of a page of a result-dump file.
  static constexpr uint32_t kDumpPageBytes = 4096;

  explicit VintrakDriver(bool flag);
  VintrakDriver(Board* board, bool flag);

  void Detect() override {}
  [[nodiscard]] int GetNumClusters() const override;
  [[nodiscard]] int GetNumStreams() const override;
  [[nodiscard]] bool IsHmmRecord(uint32_t word) override;
  [[nodiscard]] bool IsSmwRecord(uint32_t word) override;
  using IpDriver::GetClusterCapabilities;
  [[nodiscard]] uint32_t GetStreamCapabilities(int stream) override;
  void GetMapperStats(mapper_stats_t& stats, uint32_t clusterMask) override;
  void GetHmmConfig(hmm_config_t& config, int cluster) override;
  void GetHmmStats(hmm_stats_t& stats, uint32_t clusterMask) override;
  void GetSmwStats(smw_stats_t& stats, uint32_t clusterMask) override;
  void DumpSmwDebugState(std::ostream& os, const std::string& prefix) override;
  [[nodiscard]] uint32_t GetSmwJobSize(const uint8_t* buffer, uint32_t length) const override;
  [[nodiscard]] uint32_t ReadSmwJob(const uint8_t* buffer, uint32_t length, uint32_t& jobId, const uint8_t*& second,
                                    std::string& seq1, std::string& seq2) const override;
  [[nodiscard]] bool WriteSmwJob(uint8_t* buffer, uint32_t length, uint32_t jobId) const override;
  [[nodiscard]] uint32_t GetSmwResultSize(const uint8_t* buffer, uint32_t length) const override;
  [[nodiscard]] bool ReadSmwResultHeader(const uint8_t* buffer, uint32_t length, uint32_t& jobId, uint32_t& subcode,
                                         uint32_t& level0Pct, uint32_t& level1Pct, uint16_t& aux0, uint16_t& aux1,
                                         uint16_t& aux2, uint16_t& aux3) const override;
  [[nodiscard]] const uint8_t* ReadSmwResultData(const uint8_t* buffer, uint32_t& length, int& value20,
                                                 uint32_t& numOpcodes, uint32_t*& opcodes) const override;
  [[nodiscard]] bool WriteSmwResult(uint8_t* buffer, uint32_t length, uint32_t jobId, uint32_t subcode,
                                    uint32_t level0, uint32_t level1) const override;
  [[nodiscard]] bool AppendSmwResult(uint32_t jobId, int value20, const uint32_t* opcodes, uint32_t numOpcodes,
                                     std::string& out) const override;

  // The first entry of the register-field database named exactly `name`;
  // fails ("Could not find register <name>") when there is none.
  [[nodiscard]] virtual VardexRegister* GetRegister(const char* name) const;
  // The cluster's AFU mask, decoded from its capability byte; with `lock`
  // the board holds its FPGA lock for the read.
  [[nodiscard]] virtual uint32_t GetClusterCapabilities(int cluster, bool lock);

  // ---- Codec without a driver ------------------------------------------
  [[nodiscard]] static uint32_t DoGetSmwJobSize(const uint8_t* buffer, uint32_t length);
  [[nodiscard]] static uint32_t DoReadSmwJob(const uint8_t* buffer, uint32_t length, uint32_t& jobId,
                                             const uint8_t*& second, std::string& seq1, std::string& seq2);
  [[nodiscard]] static bool DoWriteSmwJob(uint8_t* buffer, uint32_t length, uint32_t jobId);
  [[nodiscard]] static uint32_t DoGetSmwResultSize(const uint8_t* buffer, uint32_t length);
  [[nodiscard]] static bool DoReadSmwResultHeader(const uint8_t* buffer, uint32_t length, uint32_t& jobId,
                                                  uint32_t& subcode, uint32_t& level0Pct, uint32_t& level1Pct,
                                                  uint16_t& aux0, uint16_t& aux1, uint16_t& aux2, uint16_t& aux3);
  // The opcodes come back in an array the caller releases with free().
  [[nodiscard]] static const uint8_t* DoReadSmwResultData(const uint8_t* buffer, uint32_t& length, int& value20,
                                                          uint32_t& numOpcodes, uint32_t*& opcodes);
  [[nodiscard]] static bool DoWriteSmwResult(uint8_t* buffer, uint32_t length, uint32_t jobId, uint32_t subcode,
                                             uint32_t level0, uint32_t level1);
  // Appends one result record without growing the text's storage: false,
  // and nothing appended, when it does not fit in the capacity.
  [[nodiscard]] static bool DoAppendSmwResult(uint32_t jobId, int value20, const uint32_t* opcodes,
                                              uint32_t numOpcodes, std::string& out);
  // Bytes of a result record with n opcodes.
  [[nodiscard]] static uint32_t SmwResultSize(uint32_t numOpcodes);
  // `count` packed bases as letters; `refid` names the record in failures.
  static void SeqBinToAscii(const uint8_t* packed, uint32_t count, std::string& out, uint32_t refid);

  // ---- Statistics ----------------------------------------------------------
  // One unit's registers added into a record (reads through
  // StatusReadClusterReg).
  static void DoGetMapperStats(Board* board, mapper_stats_t& stats, uint32_t base);
  static void DoGetSmwStats(Board* board, smw_stats_t& stats, uint32_t base, uint32_t& sum0, uint32_t& sum1);
  // Returns the unit's engine count.
  [[nodiscard]] static uint32_t DoGetHmmStats(Board* board, hmm_stats_t& stats, uint32_t base, uint32_t& sum0,
                                              uint32_t& sum1);
  // Scales an HMM unit's two levels by its engine count (positive).
  static void GetHmmStats(int numEngines, int& a, int& b);
  // Turns level sums over n units (positive) into percentages.
  static void GetSmwStats(uint32_t numUnits, uint32_t& sum0, uint32_t& sum1);
  // Averages of the levels of the records in a result-dump file; 0 and 0
  // without records. A file that cannot be opened fails.
  static void GetSmwStats(const std::string& file, const std::vector<cluster_desc_t>& clusters, uint32_t& level0,
                          uint32_t& level1);
  static void GetHmmStats(const std::string& file, const std::vector<cluster_desc_t>& clusters, uint32_t& levelA,
                          uint32_t& levelB);

 private:
  // AFU id of engine e of cluster c of a per-engine image.
  [[nodiscard]] uint32_t EngineAfu(int cluster, uint32_t engine) const;
  [[nodiscard]] uint32_t NumEngines(int cluster) const;
  [[nodiscard]] bool ClassicImage() const;
  // Calls `unit` with the unit base of every unit of the selected clusters
  // whose AFU is in `afuMask`: the cluster's unit on per-cluster images, each
  // matching engine (plus `engineOffset`) on per-engine images.
  template <typename UnitFn>
  void ForEachUnit(uint32_t clusterMask, uint32_t afuMask, uint32_t classicUnit, uint32_t engineOffset, UnitFn unit);
};

}  // namespace veva
