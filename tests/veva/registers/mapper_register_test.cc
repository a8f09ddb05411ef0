// The mapping engine's register blocks.
#include "veva/registers/mapper_register.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace {

using veva::MapperRegister;
using veva::MapperRegisterList;

TEST(MapperRegisterList, HoldsTheBlocksInTableOrder) {
  const MapperRegisterList& list = MapperRegisterList::Instance();
  // Instance hands back the same object on each call.
  EXPECT_EQ(&list, &MapperRegisterList::Instance());
  const auto& blocks = list.Blocks();
  ASSERT_EQ(blocks.size(), 81u);

  const MapperRegister& crc0 = blocks[10];
  EXPECT_EQ(crc0.m_unit, "Hash Addr Calc");
  EXPECT_EQ(crc0.m_block, "CRC Table  0");
  EXPECT_EQ(crc0.m_first, 0x89000u);
  EXPECT_EQ(crc0.m_last, 0x8909Fu);
  // 40 words = (0x8909F + 1 - 0x89000) / 4 = 0xA0 / 4.
  EXPECT_EQ(crc0.NumWords(), 40u);
  EXPECT_EQ(blocks[15].m_block, "CRC Table  5");
  // The CRC tables sit 0x100 apart: table 5 starts at 0x89000 + 5 * 0x100.
  EXPECT_EQ(blocks[15].m_first, 0x89500u);

  struct Words {
    std::string unit, block;
    int instance;
    uint64_t first, last, words;
  };
  // Each word count is (last + 1 - first) / 4; for example, Trace gives 0x20000 / 4 = 32768.
  const std::vector<Words> chosen = {
      {"Mapper", "Debug", 0, 0x00000, 0x003FF, 256},
      {"Mapper", "Trace", 0, 0x20000, 0x3FFFF, 32768},
      {"Trimmer", "Read Stats", 0, 0x41000, 0x7FFFF, 64512},
      {"Trimmer", "Adapter Detection Configuration", 0, 0x40A00, 0x40A7F, 32},
      {"Align Result Proc", "Insert Score Table", 0, 0xE5000, 0xE57FF, 512},
      {"Perfect Aligner", "Debug", 3, 0xD5800, 0xD59FF, 128},
      {"Stitch Fetch", "Debug", 1, 0xF4800, 0xF49FF, 128},
      {"Splice Stitcher", "Debug", 0, 0xF8000, 0xF81FF, 128},
  };
  for (const Words& w : chosen) {
    SCOPED_TRACE(w.unit + " " + w.block + " " + std::to_string(w.instance));
    // A block is found by unit, block name and instance together, since unit and block repeat
    // across instances.
    const auto it = std::find_if(blocks.begin(), blocks.end(), [&](const MapperRegister& b) {
      return b.m_unit == w.unit && b.m_block == w.block && b.m_instance == w.instance;
    });
    ASSERT_NE(it, blocks.end());
    EXPECT_EQ(it->m_first, w.first);
    EXPECT_EQ(it->m_last, w.last);
    EXPECT_EQ(it->NumWords(), w.words);
  }
  EXPECT_EQ(blocks.back().m_unit, "Splice Stitcher");
}

TEST(MapperRegisterList, InstancesOfMultiInstanceUnitsOnly) {
  std::map<std::string, std::vector<int>> instances;
  std::vector<std::string> unitOrder;
  uint64_t previousFirst = 0;
  for (const MapperRegister& b : MapperRegisterList::Instance().Blocks()) {
    instances[b.m_unit].push_back(b.m_instance);
    if (unitOrder.empty() || unitOrder.back() != b.m_unit) unitOrder.push_back(b.m_unit);
    // Checked against the previous block's start, so blocks may share a start but never go
    // backwards.
    EXPECT_GE(b.m_first, previousFirst) << b.m_unit;   // the list ascends
    EXPECT_LT(b.m_last, 0x100000u);
    // Each block spans whole 4-byte words and ends below 0x100000.
    EXPECT_EQ((b.m_last + 1 - b.m_first) % 4, 0u);
    previousFirst = b.m_first;
  }
  const std::set<std::string> multi = {"Rescue Fetch",    "Rescue Scanner", "Perfect Fetch", "Perfect Aligner",
                                       "SW Fetch",        "SW Core",        "Stitch Fetch"};
  for (const auto& [unit, list] : instances) {
    SCOPED_TRACE(unit);
    // IsMultiInstance must agree with the set for every unit in the list, including the
    // single-instance ones.
    EXPECT_EQ(MapperRegisterList::IsMultiInstance(unit), multi.count(unit) == 1);
    if (multi.count(unit) == 1) {
      // Stitch Fetch has instances 0 and 1; every other multi-instance unit has 0 to 7, in list
      // order.
      std::vector<int> expected(unit == "Stitch Fetch" ? 2 : 8);
      for (size_t k = 0; k < expected.size(); ++k) expected[k] = static_cast<int>(k);
      EXPECT_EQ(list, expected);
    } else {
      // Units outside the set have only instance 0, though they may still have several blocks.
      EXPECT_TRUE(std::all_of(list.begin(), list.end(), [](int i) { return i == 0; }));
    }
  }
  // The eight "Perfect Aligner" blocks follow the eight "Perfect Fetch" ones.
  const auto fetch = std::find(unitOrder.begin(), unitOrder.end(), "Perfect Fetch");
  ASSERT_NE(fetch, unitOrder.end());
  EXPECT_EQ(*(fetch + 1), "Perfect Aligner");
}

}  // namespace
