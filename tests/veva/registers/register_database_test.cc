// The register-field database and its parameter descriptions.
#include "veva/registers/register_database.h"

#include <set>

#include "veva/public/veva_registers.h"
#include "veva/core/veva_state.h"
#include "veva/veva_test_support.h"

namespace {

using veva::VardexRegister;

class RegisterDatabase : public veva_test::HardwareLayerTest {
 protected:
  // On a missing name this records a failure and returns a static default-built field, so the
  // caller can keep reading members without a crash.
  static const VardexRegister& Field(const std::string& name) {
    for (const VardexRegister& r : *veva::VEVA_GetRegistersList()) {
      if (r.m_name == name) return r;
    }
    ADD_FAILURE() << "no field " << name;
    static VardexRegister none;
    return none;
  }
};

TEST_F(RegisterDatabase, BuiltOnceWithEveryFieldAndDescription) {
  veva::VEVA_InitDatabase();
  // Calling VEVA_InitDatabase before InstallRegisterDatabase leaves the list empty.
  EXPECT_TRUE(veva::VEVA_GetRegistersList()->empty());   // no builder installed yet
  veva::InstallRegisterDatabase();
  veva::VEVA_InitDatabase();
  // The repeated calls must not add fields again; the size stays 291.
  veva::VEVA_InitDatabase();
  const std::vector<VardexRegister>& list = *veva::VEVA_GetRegistersList();
  ASSERT_EQ(list.size(), 291u);
  size_t words = 0;
  for (const VardexRegister& r : list) words += r.m_numWords;
  // m_numWords sums to 525 over 291 fields, so a few fields span many words (crc-table-3 alone has
  // 40).
  EXPECT_EQ(words, 525u);
  EXPECT_EQ(veva::VEVA_GetParameterList()->m_parameters.size(), 139u);
}

TEST_F(RegisterDatabase, FieldsAscendWithoutSharingAWord) {
  veva::VEVA_DoInitDatabase();
  const std::vector<VardexRegister>& list = *veva::VEVA_GetRegistersList();
  ASSERT_EQ(list.size(), 291u);
  std::set<std::string> names;
  for (size_t i = 0; i < list.size(); ++i) {
    const VardexRegister& r = list[i];
    SCOPED_TRACE(r.m_name);
    EXPECT_TRUE(names.insert(r.m_name).second);
    // m_unit is 1 for "Aligner." fields and 0 for all others.
    EXPECT_EQ(r.m_unit, r.m_name.rfind("Aligner.", 0) == 0 ? 1 : 0);
    EXPECT_TRUE(r.m_values.empty());
    EXPECT_GE(r.m_width, 1);
    EXPECT_LE(r.m_width, 32);
    if (r.m_fixedPoint != 0) {
      // The high and low bytes of m_fixedPoint sum to the width. For 0x0A07: 10 + 7 = 17, the
      // width of Aligner.min-score-coeff.
      EXPECT_EQ((r.m_fixedPoint >> 8) + (r.m_fixedPoint & 0xFF), r.m_width);
    }
    if (r.m_hasRange == 0) {
      // A field with no range keeps both bounds at zero.
      EXPECT_EQ(r.m_minValue | r.m_maxValue, 0);
    }
    if (i > 0) {
      // Each field starts at or after the end of the previous one. A 40-word field at 0x89300
      // forces the next field to 0x893A0 or later.
      EXPECT_GE(r.m_address, list[i - 1].m_address + 4u * list[i - 1].m_numWords);
    }
  }
  EXPECT_EQ(list.front().m_name, "Mapper.adapter-trim-r1-5p-s0-p0");
  EXPECT_EQ(list.front().m_address, 0x40800u);
  EXPECT_EQ(list.back().m_name, "Aligner.hard-clip-tags");
  EXPECT_EQ(list.back().m_address, 0xC0398u);
  EXPECT_EQ(list.back().m_width, 3);
}

TEST_F(RegisterDatabase, ChosenFieldsExactly) {
  veva::VEVA_DoInitDatabase();
  struct Case {
    std::string name;
    uint32_t address;
    uint16_t words;
    uint8_t width, isSigned, hasRange;
    int64_t lo, hi;
    uint16_t fixed;
  };
  const std::vector<Case> cases = {
      {"Mapper.adapter-trim-r1-3p-s0-p0", 0x40880, 1, 32, 0, 0, 0, 0, 0},
      {"Mapper.adapter-trim-r2-5p-s0-p0", 0x40900, 1, 32, 0, 0, 0, 0, 0},
      {"Mapper.adapter-trim-r2-3p-s7-p3", 0x409FC, 1, 32, 0, 0, 0, 0, 0},
      {"Mapper.pri-seed-bases", 0x80200, 1, 5, 0, 1, 8, 30, 0},
      {"Mapper.seed-old-age", 0x80238, 1, 6, 0, 1, 0, 63, 0},
      {"Mapper.chain-filt-ratio", 0x80248, 1, 16, 0, 0, 0, 0, 0x0808},
      {"Mapper.ref-seed-interval", 0x80280, 1, 12, 0, 1, 1, 256, 0x0408},
      {"Mapper.polyg-early-exit", 0x80348, 1, 32, 1, 0, 0, 0, 0},
      {"Mapper.reduce-seed-ext", 0x8035C, 1, 1, 0, 1, 0, 1, 0},
      {"Mapper.crc-table-3", 0x89300, 40, 30, 0, 0, 0, 0, 0},
      {"Aligner.min-score-coeff", 0xC0310, 1, 17, 0, 1, -64, 64, 0x0A07},
      {"Aligner.bed-score-bonus", 0xC0394, 1, 12, 0, 1, -2048, 2047, 0},
      {"Aligner.match-score", 0xC0314, 1, 5, 1, 1, -32, 31, 0},
      {"Aligner.seed-len-inv", 0xC029C, 1, 12, 0, 0, 0, 0, 0x0C00},
      {"Aligner.rrna-bonus-coeff", 0xC0370, 1, 16, 0, 1, 0, 16, 0x0C04},
      {"Aligner.steer-delta", 0xC021C, 1, 12, 0, 0, 0, 0, 0},
      {"Aligner.rna-max-insert", 0xC022C, 1, 24, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VardexRegister& r = Field(c.name);
    EXPECT_EQ(r.m_address, c.address);
    EXPECT_EQ(r.m_numWords, c.words);
    EXPECT_EQ(r.m_width, c.width);
    EXPECT_EQ(r.m_signed, c.isSigned);
    EXPECT_EQ(r.m_hasRange, c.hasRange);
    EXPECT_EQ(r.m_minValue, c.lo);
    EXPECT_EQ(r.m_maxValue, c.hi);
    EXPECT_EQ(r.m_fixedPoint, c.fixed);
  }
  // Neighbours need not be one word apart.
  const auto& list = *veva::VEVA_GetRegistersList();
  const auto steer = std::find_if(list.begin(), list.end(),
                                  [](const VardexRegister& r) { return r.m_name == "Aligner.steer-delta"; });
  ASSERT_NE(steer + 1, list.end());
  // steer-delta at 0xC021C is followed directly by rna-max-insert at 0xC022C, 0x10 bytes later.
  EXPECT_EQ((steer + 1)->m_name, "Aligner.rna-max-insert");
}

TEST_F(RegisterDatabase, DescriptionsNameFieldsAndKeepTheirBytes) {
  veva::VEVA_DoInitDatabase();
  const auto& params = veva::VEVA_GetParameterList()->m_parameters;
  ASSERT_EQ(params.size(), 139u);
  EXPECT_EQ(params.front().first, "Mapper.seed-old-age");
  EXPECT_EQ(params.back().first, "Aligner.hard-clip-tags");
  // The byte \xF7 is stored as-is, one byte, which makes this text 55 bytes long.
  EXPECT_EQ(params.front().second, "Max distance \xF7 16 for chain seed to impose radius limit");
  EXPECT_EQ(params.front().second.size(), 55u);
  std::set<std::string> fields;
  for (const VardexRegister& r : *veva::VEVA_GetRegistersList()) fields.insert(r.m_name);
  std::set<std::string> described;
  int divisionSigns = 0;
  size_t mapperPairs = 0;
  for (const auto& [name, text] : params) {
    // Every description names an existing field, and no field is described twice.
    EXPECT_EQ(fields.count(name), 1u) << name;
    EXPECT_TRUE(described.insert(name).second) << name;
    divisionSigns += static_cast<int>(std::count(text.begin(), text.end(), '\xF7'));
    if (name.rfind("Mapper.", 0) == 0) ++mapperPairs;
  }
  // 0xF7 appears four times across all descriptions.
  EXPECT_EQ(divisionSigns, 4);
  EXPECT_EQ(mapperPairs, 59u);
  // Not every field has a description: 291 fields and 139 descriptions, and these two fields have
  // none.
  EXPECT_EQ(described.count("Mapper.pri-seed-bases"), 0u);
  EXPECT_EQ(described.count("Aligner.idx-base-div64"), 0u);
  // The one pair out of address order.
  const auto methyl = std::find_if(params.begin(), params.end(), [](const auto& p) { return p.first == "Mapper.methyl-map-mode"; });
  ASSERT_NE(methyl + 1, params.end());
  EXPECT_EQ((methyl + 1)->first, "Mapper.max-seed-freq");
  // Field adds a failure if the field is missing, so this proves the described field exists.
  EXPECT_EQ(Field("Aligner.leftalign-mode").m_name, "Aligner.leftalign-mode");
  const auto leftalign = std::find_if(params.begin(), params.end(), [](const auto& p) { return p.first == "Aligner.leftalign-mode"; });
  EXPECT_EQ(leftalign->second, "Indel left alignment mode:  0=disabled, 1=enabled, 2=aggressive");
}

TEST_F(RegisterDatabase, FreshFieldsWriteAnEmptyConfigurationFile) {
  veva::VEVA_DoInitDatabase();
  const std::string path = root() + "/regs.bin";
  // The path comes from the fixture's root(), so the file is written under the test root.
  veva::Board::ConfigMakeConfigFile(veva::VEVA_GetRegistersList(), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A freshly built database, with no values set, gives a file that exists but holds zero bytes.
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
