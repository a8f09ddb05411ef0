// The software card as a register-address decoder: routing by offset at
// both AXI block bases, plain words and read-only bits, regions and their
// refusals, the stream-enable word that gates the engines, the indirect
// window protocol with its injected busy polls and error bit, memory and
// configuration requests, and step mode.
#include "veva/sim_board/sim_card.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

using veva::SimChipInfo;
using veva::SimCard;
using veva::SimImageLayout;
using veva::SimRegion;

// A region that records its accesses and answers base-relative offsets.
struct RecordingRegion : SimRegion {
  // Records the offset and answers 0xA0000000 with the offset in its low bits, so a read at block
  // + 0xC010 coming back as 0xA0000010 proves the card passed the base-relative offset 0x10 rather
  // than the bus address.
  uint32_t Read(uint32_t offset) override {
    reads.push_back(offset);
    return 0xA0000000u | offset;
  }
  // Writes are kept in arrival order as (offset, value) pairs so a whole sequence can be compared
  // at once.
  void Write(uint32_t offset, uint32_t value) override { writes.emplace_back(offset, value); }
  std::vector<uint32_t> reads;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
};

// Moves the AXI block from its default base of 0 to 0x100000 inside a 0x200000 BAR; the tests run
// each check at both bases.
SimImageLayout XilinxLayout() {
  SimImageLayout l;
  l.barSize = 0x200000;
  l.axiBlockBase = 0x100000;
  return l;
}

// Hands the card one input descriptor on `stream` through the QCB: a
// loopback of `size` bytes from card address `from`.
void HandOver(SimCard& card, uint32_t qcb, unsigned stream, uint64_t from, uint32_t size, uint32_t bufid) {
  // Each stream's queue control block is kQcbStride bytes long, so stream 3 of a QCB at 0x2000
  // starts at 0x2000 + 3 * kQcbStride.
  const uint32_t base = qcb + stream * SimCard::kQcbStride;
  // The eight descriptor words are the source address split low then high, the size, four zero
  // words, and the buffer id last; kIdescCtrl is written only after all eight so the card takes a
  // complete descriptor.
  const uint32_t words[8] = {static_cast<uint32_t>(from), static_cast<uint32_t>(from >> 32), size, 0, 0, 0, 0, bufid};
  for (unsigned i = 0; i < 8; ++i) card.Write(base + 4 * i, words[i]);
  card.Write(base + SimCard::kIdescCtrl, 1);
}

// Queues one output buffer: the address low and high words and the size are set first, and the
// kObuffPush write hands them over, so that a loopback input has somewhere to put its bytes.
void PostOutput(SimCard& card, uint32_t qcb, unsigned stream, uint64_t to, uint32_t size) {
  const uint32_t base = qcb + stream * SimCard::kQcbStride;
  card.Write(base + SimCard::kObuffAddrLo, static_cast<uint32_t>(to));
  card.Write(base + SimCard::kObuffAddrHi, static_cast<uint32_t>(to >> 32));
  card.Write(base + SimCard::kObuffSize, size);
  card.Write(base + SimCard::kObuffPush, 1);
}

// Host memory of the tests: card address 0x1000 + k is byte k.
struct HostMemory {
  // 0x4000 zeroed bytes back card addresses 0x1000 through 0x4FFF.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x4000, 0);
  SimCard::HostMemory Resolver() {
    // A range resolves only if it lies wholly inside the window; for example 0x4FF0 with size 0x20
    // ends at 0x5010, past 0x5000, and yields nullptr. The lambda holds `this`, so the HostMemory
    // must outlive the card's use of the resolver.
    return [this](uint64_t address, uint32_t size) -> uint8_t* {
      if (address < 0x1000 || address + size > 0x1000 + bytes.size()) return nullptr;
      return bytes.data() + (address - 0x1000);
    };
  }
};

TEST(SimCardTest, OffsetsAreRoutedAtBothBlockBases) {
  for (const SimImageLayout& layout : {SimImageLayout{}, XilinxLayout()}) {
    SCOPED_TRACE(layout.axiBlockBase);
    SimCard card;
    card.SetLayout(layout);
    const uint32_t block = layout.axiBlockBase;
    auto nor = std::make_shared<RecordingRegion>();
    // The region covers block offsets 0xC000 through 0xC0FF, so 0xC0FC is its last word and 0xC100
    // the first word after it.
    card.AddRegion(block + 0xC000, 0x100, nor);
    EXPECT_EQ(card.Read(block + 0xC010), 0xA0000010u);
    card.Write(block + 0xC0FC, 7);
    EXPECT_EQ(nor->writes, (std::vector<std::pair<uint32_t, uint32_t>>{{0xFC, 7}}));
    // Just past the region: a plain word.
    card.Write(block + 0xC100, 0x1234);
    EXPECT_EQ(card.Read(block + 0xC100), 0x1234u);
    // Only the read at 0xC010 reached the region; the read at 0xC100 was answered from plain
    // storage.
    EXPECT_EQ(nor->reads.size(), 1u);
    // The queue block and the enable word sit inside the AXI block.
    card.Write(block + SimCard::kStreamEnable, 0x5);
    EXPECT_TRUE(card.StreamEnabled(0));
    EXPECT_TRUE(card.StreamEnabled(2));
    EXPECT_FALSE(card.StreamEnabled(1));
    // The capacity words of enabled stream 2 and disabled stream 1 differ only in bit 24, so that
    // bit follows the stream's enable bit.
    EXPECT_EQ(card.Read(block + 0x2000 + 2 * SimCard::kQcbStride + SimCard::kCapacity), 0x01080808u);
    EXPECT_EQ(card.Read(block + 0x2000 + 1 * SimCard::kQcbStride + SimCard::kCapacity), 0x00080808u);
    // Outside the AXI block the same offsets are plain words.
    const uint32_t other = block == 0 ? 0x18110 : 0x8110;
    card.Write(other, 0xFFFF);
    EXPECT_EQ(card.Read(other), 0xFFFFu);
    EXPECT_FALSE(card.StreamEnabled(3));
    // Past the BAR: all ones, writes ignored.
    EXPECT_EQ(card.Read(layout.barSize), 0xFFFFFFFFu);
    card.Write(layout.barSize + 4, 1);
    EXPECT_EQ(card.Read64(layout.barSize - 4), 0xFFFFFFFF00000000ull);
  }
}

TEST(SimCardTest, WordsKeepTheirReadOnlyBits) {
  SimCard card;
  card.SetWord(0x48, 0xF0);
  card.SetReadOnlyBits(0x48, 0xFF);
  // With read-only mask 0xFF the low byte keeps the card's 0xF0 and the upper 24 bits take
  // 0xFFFFFF from the write, giving 0xFFFFFFF0.
  card.Write(0x48, 0xFFFFFF0F);
  EXPECT_EQ(card.Read(0x48), 0xFFFFFFF0u) << "read-only bits keep the card's value, the rest take the write";
  // SetWord is the card's own side and replaces the whole word, read-only bits included.
  card.SetWord(0x48, 0x11);
  EXPECT_EQ(card.Read(0x48), 0x11u);
  // Write64 stores the low half at 0x100 and the high half at 0x104.
  card.Write64(0x100, 0x0123456789ABCDEFull);
  EXPECT_EQ(card.Read(0x100), 0x89ABCDEFu);
  EXPECT_EQ(card.Read(0x104), 0x01234567u);
  EXPECT_EQ(card.Read64(0x100), 0x0123456789ABCDEFull);
}

TEST(SimCardTest, ChipInformationIsEncodedWordByWordAndReadOnlyToSoftware) {
  SimChipInfo info;
  info.version = SimChipInfo::VersionWithIp(21, 0x01000608);
  info.buildDate = 20240131;
  info.clusters = 4;
  info.memoryControllers = 2;
  info.changelist = 777;
  // The 64-bit capabilities are read as two words: low 1 at 0x8014 and high 0xA at 0x8018.
  info.capabilities = 0x0000000A00000001ull;
  info.platform = 0x33;
  // Clock k is read at 0x8020 + 4k, so the eighth, 100000007, is expected at 0x803C.
  for (unsigned k = 0; k < SimChipInfo::kClocks; ++k) info.clocks[k] = 100000000 + k;
  info.streams = 6;
  // The DNA is read low word first: 0x00000F00 at 0x8048, then 0x0123ABCD at 0x804C.
  info.dna = 0x0123ABCD00000F00ull;
  EXPECT_EQ(info.version, 0x01021608u) << "IP 21: digit 2 in bits 16-19, 1 in bits 12-15";
  EXPECT_EQ(info.Ip(), 21u);
  EXPECT_EQ(SimChipInfo::VersionWithIp(5, 0xFFFFFFFF), 0xFFF05FFFu);
  struct Word {
    uint32_t offset;
    uint32_t value;
  };
  const std::vector<Word> words = {
      {0x8000, 0x01021608}, {0x8004, 20240131},  {0x8008, 4},         {0x800C, 2},
      {0x8010, 777},        {0x8014, 1},         {0x8018, 0xA},       {0x801C, 0x33},
      {0x8020, 100000000},  {0x803C, 100000007}, {0x8040, 0},         {0x8044, 6},
      {0x8048, 0x00000F00}, {0x804C, 0x0123ABCD},
  };
  for (const SimImageLayout& layout : {SimImageLayout{}, XilinxLayout()}) {
    SCOPED_TRACE(layout.axiBlockBase);
    SimCard card;
    const uint32_t block = layout.axiBlockBase;
    // Before any chip information is set, block + 0x8008 is a plain word, so the 9 stored there
    // does not show up in ChipInfo().
    card.SetWord(block + 0x8008, 9);
    EXPECT_EQ(card.ChipInfo().clusters, 0u) << "no block yet: a plain word";
    card.SetChipInfo(info);
    // The information is set before the layout moves the block, and the reads below still find it
    // at the new base, so the block follows the layout.
    card.SetLayout(layout);
    for (const Word& w : words) {
      EXPECT_EQ(card.Read(block + w.offset), w.value) << std::hex << w.offset;
      // A software write of 0xBAD must leave every chip information word unchanged.
      card.Write(block + w.offset, 0xBAD);
      EXPECT_EQ(card.Read(block + w.offset), w.value) << "software cannot change it";
    }
    EXPECT_EQ(card.Read(block + 0x8050), 0u) << "past the block";
    // The card's side changes fields through their words.
    card.SetWord(block + 0x8044, 3);
    card.SetWord(block + 0x804C, 0xFFFF);
    EXPECT_EQ(card.ChipInfo().streams, 3u);
    EXPECT_EQ(card.ChipInfo().dna, 0x0000FFFF00000F00ull);
    EXPECT_EQ(card.Read(block + 0x8044), 3u);
    SimChipInfo fewer = info;
    fewer.clusters = 2;
    card.SetChipInfo(fewer);
    EXPECT_EQ(card.Read(block + 0x8008), 2u);
    EXPECT_FALSE(card.RemoveRegion(block + 0x8000)) << "the block is the card's own";
  }
}

TEST(SimCardTest, RegionsAndLayoutsThatDoNotFitAreRefused) {
  SimCard card;
  auto r = std::make_shared<RecordingRegion>();
  card.AddRegion(0xC000, 0x100, r);
  const struct {
    uint32_t base, size;
  } bad[] = {{0xC0FC, 8}, {0xBF00, 0x104}, {0x2000, 4}, {0x8110, 4}, {0xF010, 4}, {0xFFFFC, 8}, {0x10000, 0}, {0x10002, 4}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.base);
    EXPECT_THROW(card.AddRegion(b.base, b.size, std::make_shared<RecordingRegion>()), std::invalid_argument);
  }
  // A null region is refused even at a free address.
  EXPECT_THROW(card.AddRegion(0x20000, 4, nullptr), std::invalid_argument);
  // A layout whose blocks would meet the region is refused and changes
  // nothing.
  SimImageLayout clash;
  // A queue block at 0xB000 for 32 streams is expected to reach the region at 0xC000.
  clash.qcbBase = 0xB000;
  clash.streams = 32;
  EXPECT_THROW(card.SetLayout(clash), std::invalid_argument);
  SimImageLayout tooMany;
  tooMany.streams = 33;
  EXPECT_THROW(card.SetLayout(tooMany), std::invalid_argument);
  SimImageLayout small = XilinxLayout();
  // The AXI block at 0x100000 does not fit inside a BAR of only 0x100000 bytes.
  small.barSize = 0x100000;
  EXPECT_THROW(card.SetLayout(small), std::invalid_argument);
  // After the three refusals the default layout, with its queue block at 0x2000, and the region
  // still answer as before.
  EXPECT_EQ(card.Layout().qcbBase, 0x2000u);
  EXPECT_EQ(card.Read(0xC000), 0xA0000000u);
  EXPECT_TRUE(card.RemoveRegion(0xC000));
  EXPECT_FALSE(card.RemoveRegion(0xC000));
  EXPECT_FALSE(card.RemoveRegion(0x2000)) << "built-in blocks stay";
  // Once the region is removed, its address reads back 0 like any unwritten plain word.
  EXPECT_EQ(card.Read(0xC000), 0u);
}

TEST(SimCardTest, DispatcherImageHasThirtyTwoStreamsAndNoQueueBlocks) {
  SimCard card;
  SimImageLayout l;
  l.qcbBase = SimImageLayout::kNoQcb;
  l.streams = 32;
  card.SetLayout(l);
  // With kNoQcb there is no queue block, so the words from 0x2600 hold whatever is written to
  // them.
  for (unsigned i = 0; i < 32; ++i) card.Write(0x2600 + 4 * i, i + 1);
  for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(card.Read(0x2600 + 4 * i), i + 1);
  card.EnableStream(31, true);
  // Stream 31 maps to the top bit of the enable word.
  EXPECT_EQ(card.Read(SimCard::kStreamEnable), 0x80000000u);
  EXPECT_EQ(card.MapQcb(), nullptr);
}

TEST(SimCardTest, ADescriptorOnADisabledStreamWaitsForTheEnable) {
  SimCard card;
  HostMemory host;
  card.SetHostMemory(host.Resolver());
  // Source bytes at card address 0x1000 are filled with 0x5A; the output buffer at card address
  // 0x2000 is host.bytes[0x1000].
  std::memset(host.bytes.data(), 0x5A, 64);
  PostOutput(card, 0x2000, 3, 0x2000, 64);
  HandOver(card, 0x2000, 3, 0x1000, 64, 9);
  EXPECT_EQ(card.InputsWaiting(3), 1u);
  EXPECT_EQ(card.OutputsReady(3), 0u);
  // The waiting input already shows in the stream's status word even though nothing has moved.
  EXPECT_EQ(card.Read(0x2000 + 3 * SimCard::kQcbStride + SimCard::kStatus), 0x00000707u)
      << "the input holds its slot while it waits";
  EXPECT_EQ(host.bytes[0x1000], 0);
  // Another stream's bit does not start it.
  card.Write(SimCard::kStreamEnable, 1u << 2);
  EXPECT_EQ(card.InputsWaiting(3), 1u);
  // Setting bit 3 runs the waiting input during this write: the bytes are copied and the buffer id
  // 9 reads back from kIdescCtrl.
  card.Write(SimCard::kStreamEnable, (1u << 2) | (1u << 3));
  EXPECT_EQ(card.InputsWaiting(3), 0u);
  EXPECT_EQ(card.OutputsReady(3), 1u);
  EXPECT_EQ(host.bytes[0x1000], 0x5A);
  EXPECT_EQ(card.Read(0x2000 + 3 * SimCard::kQcbStride + SimCard::kIdescCtrl), 9u);
  // Disabled again: the next input waits.
  card.EnableStream(3, false);
  PostOutput(card, 0x2000, 3, 0x2100, 64);
  HandOver(card, 0x2000, 3, 0x1000, 64, 10);
  EXPECT_EQ(card.InputsWaiting(3), 1u);
}

TEST(SimCardTest, StepModeRunsTheEnginesOnlyInStep) {
  SimCard card;
  HostMemory host;
  card.SetHostMemory(host.Resolver());
  card.SetStepMode(true);
  card.EnableStream(0, true);
  // Three 64-byte output buffers at 0x2000, 0x2100 and 0x2200, all inside the host window.
  for (int i = 0; i < 3; ++i) PostOutput(card, 0x2000, 0, 0x2000 + 0x100 * i, 64);
  for (uint32_t i = 0; i < 3; ++i) HandOver(card, 0x2000, 0, 0x1000, 64, i);
  EXPECT_EQ(card.InputsWaiting(0), 3u);
  // In step mode the enabled engine leaves the three descriptors queued until Step, which runs all
  // three in one call.
  card.Step();
  EXPECT_EQ(card.InputsWaiting(0), 0u);
  EXPECT_EQ(card.OutputsReady(0), 3u);
}

// The parameter is the AXI block base; 0 keeps the default layout and 0x100000 switches to the
// layout whose block sits there.
class IndirectWindowTest : public testing::TestWithParam<uint32_t> {
 protected:
  uint32_t Block() const { return GetParam(); }
  void SetUp() override {
    if (Block() != 0) card.SetLayout(XilinxLayout());
  }
  // Each read of the control register counts as one poll of a pending command.
  uint32_t Control() { return card.Read(Block() + SimCard::kIndirectControl); }
  SimCard card;
};

TEST_P(IndirectWindowTest, ReadIsBusyForTheInjectedPollsThenGivesTheData) {
  card.IndirectWrite(0x10FFF040, 0xCAFE);
  card.IndirectWrite(0x10FFF044, 0xBEEF);
  card.SetIndirectBusyPolls(3);
  // In these tests bit 1 of the command word makes a read; without it the command writes.
  card.Write(Block() + SimCard::kIndirectControl, 0x10FFF040 | 2);
  // Reads of kIndirectReadLow do not use up busy polls: if they did, the second Control() read
  // would already show 0.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(card.Read(Block() + SimCard::kIndirectReadLow), 0u) << "no data while busy";
    EXPECT_EQ(Control(), SimCard::kIndirectBusy) << "poll " << i;
  }
  EXPECT_EQ(Control(), 0u);
  EXPECT_EQ(card.Read(Block() + SimCard::kIndirectReadLow), 0xCAFEu);
  // The read command fetched both 0x10FFF040 and the next word 0x10FFF044 into the low and high
  // data registers.
  EXPECT_EQ(card.Read(Block() + SimCard::kIndirectReadHigh), 0xBEEFu);
}

TEST_P(IndirectWindowTest, WriteCommandTakesTheDataWrittenBeforeIt) {
  // Command before data: the stale data register is what gets written.
  card.Write(Block() + SimCard::kIndirectControl, 0x10FFF020);
  card.Write(Block() + SimCard::kIndirectWriteLow, 0x77);
  EXPECT_EQ(card.IndirectRead(0x10FFF020), 0u);
  // Data, then command (its low bits are dropped with the command).
  card.Write(Block() + SimCard::kIndirectWriteLow, 0x55);
  card.Write(Block() + SimCard::kIndirectControl, 0x10FFF024);
  EXPECT_EQ(card.IndirectRead(0x10FFF024), 0x55u);
  // The log lists each command in order, including the stale zero write; 0x77 never appears.
  EXPECT_EQ(card.IndirectWrites(), (std::vector<std::pair<unsigned, uint32_t>>{{0x10FFF020, 0}, {0x10FFF024, 0x55}}));
  // With no busy polls set, a command completes at once and control reads 0.
  EXPECT_EQ(Control(), 0u);
}

TEST_P(IndirectWindowTest, InjectedErrorEndsTheNextCommandWithTheErrorBit) {
  card.IndirectWrite(0x20000010, 1);
  // The log is cleared so only commands from the window can appear in it.
  card.ClearIndirectWrites();
  card.SetIndirectBusyPolls(1);
  card.FailNextIndirectCommand();
  card.Write(Block() + SimCard::kIndirectWriteLow, 9);
  card.Write(Block() + SimCard::kIndirectControl, 0x20000010);
  EXPECT_EQ(Control(), SimCard::kIndirectBusy);
  // After its one busy poll the failed command ends with the error bit, which further polls keep
  // seeing.
  EXPECT_EQ(Control(), SimCard::kIndirectError);
  EXPECT_EQ(Control(), SimCard::kIndirectError) << "the error stays until the next command";
  EXPECT_TRUE(card.IndirectWrites().empty()) << "a failed command does nothing";
  // The failed write of 9 left the seeded value 1 in place.
  EXPECT_EQ(card.IndirectRead(0x20000010), 1u);
  card.Write(Block() + SimCard::kIndirectControl, 0x20000010 | 2);
  // The busy poll count still applies to the next command, and that command clears the error.
  EXPECT_EQ(Control(), SimCard::kIndirectBusy);
  EXPECT_EQ(Control(), 0u);
  EXPECT_EQ(card.Read(Block() + SimCard::kIndirectReadLow), 1u);
}

INSTANTIATE_TEST_SUITE_P(BlockBases, IndirectWindowTest, testing::Values(0u, 0x100000u));

TEST(SimCardTest, MemoryAndConfigurationRequests) {
  SimCard card;
  auto r = std::make_shared<RecordingRegion>();
  card.AddRegion(0xC000, 0x10, r);
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  // Six bytes at 0x102 are stored little-endian: word 0x100 gets bytes 00 00 01 02, read back as
  // 0x02010000, and word 0x104 gets 03 04 05 06, read as 0x06050403.
  ASSERT_TRUE(card.MemoryWrite(0, 0x102, data, sizeof data));
  EXPECT_EQ(card.Read(0x100), 0x02010000u);
  EXPECT_EQ(card.Read(0x104), 0x06050403u);
  uint8_t back[6] = {};
  ASSERT_TRUE(card.MemoryRead(0, 0x102, back, sizeof back));
  EXPECT_EQ(std::vector<uint8_t>(back, back + 6), std::vector<uint8_t>(data, data + 6));
  uint8_t word[4] = {};
  ASSERT_TRUE(card.MemoryRead(0, 0xC008, word, 4));
  EXPECT_EQ(r->reads, std::vector<uint32_t>{8}) << "memory requests go through the decoder";
  // A first argument of 1 is refused, where 0 was accepted.
  EXPECT_FALSE(card.MemoryRead(1, 0, back, 4));
  // 0xFFFFE plus 4 bytes runs past 0x100000 and is refused.
  EXPECT_FALSE(card.MemoryWrite(0, 0xFFFFE, data, 4));
  // The third argument marks read-only bits: at 0 all bits are kept, while at 4 the write of
  // 0xFFFF0406 changes only the low half, giving 0x00100406, read back as bytes 06 04 10 00.
  card.SetPciConfigWord(0, 0x900110EE, 0xFFFFFFFF);
  card.SetPciConfigWord(4, 0x00100000, 0xFFFF0000);
  const uint8_t command[4] = {0x06, 0x04, 0xFF, 0xFF};
  ASSERT_TRUE(card.PciConfigWrite(0, command, 4));
  ASSERT_TRUE(card.PciConfigWrite(4, command, 4));
  uint8_t cfg[8] = {};
  ASSERT_TRUE(card.PciConfigRead(0, cfg, 8));
  EXPECT_EQ(std::vector<uint8_t>(cfg, cfg + 8), (std::vector<uint8_t>{0xEE, 0x10, 0x01, 0x90, 0x06, 0x04, 0x10, 0x00}));
  // A range that ends past 0x1000 is refused.
  EXPECT_FALSE(card.PciConfigRead(0xFFE, cfg, 4));
}

}  // namespace

namespace {

// A memory-engine descriptor: `size` bytes between host address `host` and
// card memory at `mem`; `fromCard` reads the card memory into the buffer.
// `control`: further bits of the descriptor's control word (job id, end of
// job).
void MemoryTransfer(SimCard& card, unsigned stream, uint64_t host, uint64_t mem, uint32_t size, bool fromCard,
                    uint64_t control = 0) {
  // Stream `stream`'s queue control block in the default layout, whose queue block is at 0x2000.
  const uint32_t base = 0x2000 + stream * SimCard::kQcbStride;
  // Bit 60 of the 64-bit control word selects card-to-host; the job bits from `control` are ORed
  // in beside it.
  const uint64_t flags = (fromCard ? 1ull << 60 : 0) | control;
  // Words in order: host address low and high, size, control low and high, card memory address low
  // and high, and buffer id 1.
  const uint32_t words[8] = {static_cast<uint32_t>(host), static_cast<uint32_t>(host >> 32), size,
                             static_cast<uint32_t>(flags), static_cast<uint32_t>(flags >> 32),
                             static_cast<uint32_t>(mem), static_cast<uint32_t>(mem >> 32), 1};
  for (unsigned i = 0; i < 8; ++i) card.Write(base + 4 * i, words[i]);
  card.Write(base + SimCard::kIdescCtrl, 1);
}

TEST(SimCardTest, CardMemoryIsSparseAndSizedByTheAddressMask) {
  SimCard card;
  HostMemory host;
  card.SetHostMemory(host.Resolver());
  card.SetEngine(1, SimCard::Engine::kMemory);
  card.EnableStream(1, true);
  EXPECT_EQ(card.CardMemorySize(), SimCard::kCardMemoryBytes);
  constexpr uint64_t kGiB = 1ull << 30;
  // 16 GiB gives an address mask of 0x3FFFFFFFF: low word 0xFFFFFFFF at kDramAddressMask and high
  // word 0x3 after it.
  card.SetCardMemorySize(16 * kGiB);
  EXPECT_EQ(card.Read(SimCard::kDramAddressMask), 0xFFFFFFFFu);
  EXPECT_EQ(card.Read(SimCard::kDramAddressMask + 4), 0x3u);
  EXPECT_EQ(card.CardMemorySize(), 16 * kGiB);
  // A write that straddles a page near the top of 16 GiB, and its read-back.
  const uint64_t at = 16 * kGiB - SimCard::kCardMemoryPage - 8;
  for (size_t i = 0; i < 64; ++i) host.bytes[i] = static_cast<uint8_t>(i + 1);
  MemoryTransfer(card, 1, 0x1000, at, 64, false);
  EXPECT_EQ(card.CardMemoryPages(), 2u) << "only the touched pages exist";
  MemoryTransfer(card, 1, 0x1100, at, 64, true);
  EXPECT_TRUE(std::equal(host.bytes.begin(), host.bytes.begin() + 64, host.bytes.begin() + 0x100));
  // Bytes at+60 to at+63 are the last written values 61 to 64; the four after them were never
  // written and read as zero.
  EXPECT_EQ(card.CardMemory(at + 60, 8), (std::vector<uint8_t>{61, 62, 63, 64, 0, 0, 0, 0}));
  // Past the end nothing moves and the address counts as bad; untouched
  // memory reads zeros.
  const unsigned bad = card.BadAddresses();
  // 16 GiB - 32 plus 64 bytes runs past the end, so the transfer is refused whole, counted as one
  // bad address, and creates no page.
  MemoryTransfer(card, 1, 0x1000, 16 * kGiB - 32, 64, false);
  EXPECT_EQ(card.BadAddresses(), bad + 1);
  EXPECT_EQ(card.CardMemoryPages(), 2u);
  EXPECT_EQ(card.CardMemory(8 * kGiB, 4), std::vector<uint8_t>(4, 0));
  // CardMemory throws when the range runs past the current size.
  EXPECT_THROW((void)card.CardMemory(16 * kGiB - 2, 4), std::out_of_range);
  // The host may move the mask: the size follows it.
  card.Write(SimCard::kDramAddressMask + 4, 0xF);
  EXPECT_EQ(card.CardMemorySize(), 64 * kGiB);
}

TEST(SimCardTest, AReadPieceAfterItsJobsLastPieceMovesNothing) {
  SimCard card;
  HostMemory host;
  card.SetHostMemory(host.Resolver());
  card.SetEngine(1, SimCard::Engine::kMemory);
  card.EnableStream(1, true);
  card.SetCardMemory(0x100, std::vector<uint8_t>(16, 0xAB));
  // Bit 61 marks a job's last piece, and the job id sits from bit 16 up.
  constexpr uint64_t kEnd = 1ull << 61;
  const auto job = [](uint64_t id) { return id << 16; };
  struct Step {
    uint64_t control;
    bool moves;
  } steps[] = {
      {job(3), true},         // a piece of job 3
      {job(3) | kEnd, true},  // its last piece
      {job(3), false},        // after the last: no read of the host's
      {job(3) | kEnd, false},
      {job(4) | kEnd, true},  // the next job reads again
  };
  unsigned faults = 0;
  for (const auto& step : steps) {
    // The host buffer is zeroed before each step so a byte of 0xAB can only come from that step's
    // read.
    std::fill(host.bytes.begin(), host.bytes.end(), 0);
    MemoryTransfer(card, 1, 0x1000, 0x100, 16, true, step.control);
    EXPECT_EQ(host.bytes[0], step.moves ? 0xAB : 0) << std::hex << step.control;
    if (!step.moves) ++faults;
    EXPECT_EQ(card.ReadJobFaults(), faults) << std::hex << step.control;
  }
  // All five pieces are recorded as memory commands, including the two refused after the last
  // piece.
  EXPECT_EQ(card.MemoryCommands().size(), 5u) << "every piece is still answered";
}

}  // namespace
