/*
 * Tests ReadGroupList, the registry of read groups. IDs get indices in first-seen order, and every
 * registration appends an @RG header line. Sample, library and sample/library pair names get their
 * own first-seen indices. A conflicting re-registration throws an exception whose message suggests
 * prepending the file name. Also covered: parsing groups from a SAM header text, the group limit,
 * name lookups, multi-sample and multi-library checks, copies and reset, and waiting for the first
 * header line.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "infra/util/vardex_exception.h"
#include "vardex_api/read_group_list.h"

namespace {

// Runs f and returns the what() text of any std::exception it throws, or "no failure", so tests
// can match message fragments.
std::string FailureText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ReadGroupList, RegistrationIndicesAndHeaderLines) {
  ReadGroupList rgl;
  EXPECT_EQ(rgl.addReadGroup("A", "s1", "lib1", "1", false), 0);
  // Empty sample and lane fields are left out of the header line, but LB is written even when it
  // is empty.
  EXPECT_EQ(rgl.addReadGroup("B", "", "", "", false), 1);
  // The extra tags are appended verbatim after the standard fields.
  EXPECT_EQ(rgl.addReadGroupWithAdditionalTags("C", "s2", "lib1", "2", "\tPL:X", false), 2);
  EXPECT_EQ(rgl.addReadGroup("A", "s1", "lib1", "1", false), 0);  // same again: same index, another line
  // Fields are written in the order ID, LB, PU, SM. The repeated A registration adds a fourth
  // line.
  const std::vector<std::string> expected = {"@RG\tID:A\tLB:lib1\tPU:1\tSM:s1\n", "@RG\tID:B\tLB:\n",
                                             "@RG\tID:C\tLB:lib1\tPU:2\tSM:s2\tPL:X\n",
                                             "@RG\tID:A\tLB:lib1\tPU:1\tSM:s1\n"};
  EXPECT_EQ(rgl.getHeaderLines(), expected);
  // Counts distinct IDs, not header lines.
  EXPECT_EQ(rgl.getNumReadGroups(), 3u);
  const std::string *id, *sm, *lb, *pu;
  rgl.getReadGroupParams(2, &id, &sm, &lb, &pu);
  EXPECT_EQ(*id + "|" + *sm + "|" + *lb + "|" + *pu, "C|s2|lib1|2");
  // Index 3 is past the three IDs; the message quotes the failed condition.
  EXPECT_TRUE(Contains(FailureText([&] { rgl.getReadGroupParams(3, &id, &sm, &lb, &pu); }), "rgID < m_rgids.size()"));
  // The empty sample name of B counts as a distinct normal sample.
  EXPECT_EQ(rgl.getNumNormalSamples(), 3u);  // "s1", "", "s2"
}

TEST(ReadGroupList, ConflictingReRegistrations) {
  const std::string hint =
      " have the same RGID.  If your read groups are from different files you can try adding the "
      "--prepend-filename-to-rgid option on the command line";
  struct Case {
    const char* name;
    std::string sm, lb, pu;
    bool tumor;
    std::string expected;
  };
  // Each case re-registers ID A with exactly one field or the tumor flag changed.
  const std::vector<Case> cases = {
      {"sample", "other", "lib", "1", false, "ERROR: two read groups with different sample names" + hint},
      {"library", "s", "other", "1", false, "ERROR: two read groups with different library names" + hint},
      {"lane", "s", "lib", "2", false, "ERROR: two read groups with different lane names" + hint},
      {"tumor", "s", "lib", "1", true,
       "ERROR: same read group ID appears in both tumor and normal datasets.  If your read groups are from "
       "different files you can try adding the --prepend-filename-to-rgid option on the command line"},
  };
  for (const Case& c : cases) {
    ReadGroupList rgl;
    (void)rgl.addReadGroup("A", "s", "lib", "1", false);
    // A second read group gives the other names an existing index.
    (void)rgl.addReadGroup("B", "other", "other", "2", false);
    // Only the re-registration of A is expected to fail; the two setup calls above must succeed.
    const std::string text = FailureText([&] { (void)rgl.addReadGroup("A", c.sm, c.lb, c.pu, c.tumor); });
    EXPECT_TRUE(Contains(text, c.expected)) << c.name << ": " << text;
  }
}

// Name and sample/library indices: first-seen order, repeats find the first
// entry, a copy grows on its own and a reset starts the numbering again.
TEST(ReadGroupList, IndicesAcrossCopiesAndReset) {
  // lookupOrInsert returns the index of an existing name or appends it and returns the new index.
  ReadGroupList::NameTable table;
  const std::vector<std::string> names = {"b", "a", "b", "", "a", "c", ""};
  std::vector<uint16_t> indices;
  for (const std::string& n : names) indices.push_back(ReadGroupList::lookupOrInsert(n, table));
  // Trace: b→0, a→1, b again→0, the empty string→2 as an ordinary name, a→1, c→3, empty again→2.
  EXPECT_EQ(indices, (std::vector<uint16_t>{0, 1, 0, 2, 1, 3, 2}));
  EXPECT_EQ(table.names, (std::vector<std::string>{"b", "a", "", "c"}));

  // (sample, library, sample/library pair) of each registration.
  auto place = [](const ReadGroupList& list, uint16_t rg) {
    // Returns the sample, library and sample/library pair indices of one registered group.
    const ReadGroupList::ReadGroup& g = list.getReadGroup(rg);
    return std::vector<uint32_t>{g.getSample(), g.getLibrary(), g.getSampleLibrary()};
  };
  ReadGroupList rgl;
  using V = std::vector<uint32_t>;
  EXPECT_EQ(place(rgl, rgl.addReadGroup("A", "s1", "l1", "1", false)), (V{0, 0, 0}));
  // s2 is a new sample (1), l1 is known (0), and the pair (s2, l1) is new, so it gets pair index
  // 1.
  EXPECT_EQ(place(rgl, rgl.addReadGroup("B", "s2", "l1", "1", false)), (V{1, 0, 1}));
  EXPECT_EQ(place(rgl, rgl.addReadGroup("C", "s1", "l2", "2", false)), (V{0, 1, 2}));
  // D gets different PU but reuses the existing (s2, l1) pair, index 1.
  EXPECT_EQ(place(rgl, rgl.addReadGroup("D", "s2", "l1", "2", false)), (V{1, 0, 1}));

  // The copy has its own name tables, which grow apart from the original's from here on.
  ReadGroupList copy(rgl);
  // In the copy, s3 becomes sample 2 and (s3, l1) becomes pair 3.
  EXPECT_EQ(place(copy, copy.addReadGroup("E", "s3", "l1", "1", false)), (V{2, 0, 3}));
  EXPECT_EQ(place(copy, copy.addReadGroup("G", "s1", "l2", "3", false)), (V{0, 1, 2}));
  // The original independently gives its own new pair (s2, l2) index 3 as well, showing the tables
  // diverged.
  EXPECT_EQ(place(rgl, rgl.addReadGroup("E", "s2", "l2", "1", false)), (V{1, 1, 3}));
  EXPECT_EQ(place(rgl, rgl.addReadGroup("F", "s3", "l3", "1", false)), (V{2, 2, 4}));
  ReadGroupList assigned;
  assigned = copy;
  // The assigned list holds the copy's tables, where (s1, l2) already exists as pair 2.
  EXPECT_EQ(place(assigned, assigned.addReadGroup("F", "s1", "l2", "1", false)), (V{0, 1, 2}));
  // The copy's pairs (s1,l1), (s2,l1), (s1,l2) and (s3,l1); the F registration reused one, so
  // still 4.
  EXPECT_EQ(assigned.getNumSampleLibraryTuples(), 4u);

  // reset empties every table, so the next registration starts again at index 0 everywhere.
  copy.reset();
  EXPECT_EQ(copy.getNumSamples(), 0u);
  EXPECT_EQ(copy.getNumSampleLibraryTuples(), 0u);
  EXPECT_EQ(place(copy, copy.addReadGroup("Z", "s3", "l2", "2", false)), (V{0, 0, 0}));
  const std::string *id, *sm, *lb, *pu;
  copy.getReadGroupParams(0, &id, &sm, &lb, &pu);
  EXPECT_EQ(*id + "|" + *sm + "|" + *lb + "|" + *pu, "Z|s3|l2|2");
}

TEST(ReadGroupList, MaximumReadGroups) {
  ReadGroupList rgl;
  // Fills exactly MAX_READ_GROUPS IDs, adding no header lines.
  for (size_t i = 0; i < ReadGroupList::MAX_READ_GROUPS; ++i) {
    (void)rgl.addReadGroup_noHeaderUpdate("rg" + std::to_string(i), "s", "l", "p", false, "", false);
  }
  const std::string text = FailureText([&] { (void)rgl.addReadGroup_noHeaderUpdate("one more", "s", "l", "p", false, "", false); });
  EXPECT_TRUE(Contains(text, "m_rgids.size() < MAX_READ_GROUPS -- VARDEX supports a maximum of 65535 read groups"))
      << text;
}

TEST(ReadGroupList, SamHeaderParsing) {
  ReadGroupList none;
  // A header with no @RG line yields one default group with the fields RG0, SM0, LB0 and PU0.
  none.InitWithGroupsFromSamHeader("@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:10\n", 0, false, "/x/in.bam", false);
  ASSERT_EQ(none.getNumReadGroups(), 1u);
  const std::string *id, *sm, *lb, *pu;
  none.getReadGroupParams(0, &id, &sm, &lb, &pu);
  EXPECT_EQ(*id + "|" + *sm + "|" + *lb + "|" + *pu, "RG0|SM0|LB0|PU0");

  ReadGroupList two;
  // Here each ID is prefixed with the input's base name without extension: g2 from /x/in.bam
  // becomes in_g2.
  two.InitWithGroupsFromSamHeader("@HD\tVN:1.6\n@RG\tID:g1\tSM:x\tLB:l1\n@RG\tID:g2\tSM:x\tLB:l2\tPU:u\nread\t0\n@RG\tID:late\n",
                                  0, false, "/x/in.bam", true);
  ASSERT_EQ(two.getNumReadGroups(), 2u);  // stops at the first line without "@"
  two.getReadGroupParams(1, &id, &sm, &lb, &pu);
  EXPECT_EQ(*id + "|" + *sm + "|" + *lb + "|" + *pu, "in_g2|x|l2|u");
  two.getReadGroupParams(0, &id, &sm, &lb, &pu);
  EXPECT_EQ(*pu, "");  // missing field reads as empty
  // The stored header line is the original SAM text with its unprefixed ID, not a rebuilt line.
  EXPECT_EQ(two.getHeaderLines()[0], "@RG\tID:g1\tSM:x\tLB:l1\n");

  // The length 10 covers all of "@RG\tID:abc", so the ID field ends at the end of the text with no
  // tab or newline after it and is malformed.
  EXPECT_TRUE(Contains(FailureText([] { (void)ReadGroupList::getHeaderField("@RG\tID:abc", 10, "ID"); }),
                       "fieldEnd -- Malformed RG line: @RG\tID:abc"));
  ReadGroupList bad;
  // The length 13 covers the whole text; the SM field has no terminator after it, so the line is
  // malformed.
  EXPECT_TRUE(Contains(FailureText([&] { (void)bad.addSamRg("@RG\tID:a\tSM:b", 13, false, "", false); }),
                       "Malformed RG line: "));
  const char* text = "@CO\tcomment\n@RG";
  // "@CO\tcomment\n" is 12 characters, so a non-RG line returns a pointer to the start of the next
  // line.
  EXPECT_EQ(bad.addSamRg(text, 15, false, "", false), text + 12);
}

TEST(ReadGroupList, SampleLibraryNamesAndSingleSample) {
  ReadGroupList one;
  (void)one.addReadGroup("A", "s1", "lib", "1", false);
  // With a single sample/library pair, its name is just the sample.
  EXPECT_EQ(one.getSampleLibraryName(0), "s1");
  // An index with no pair yet gets a generated name.
  EXPECT_EQ(one.getSampleLibraryName(7), "Sample_Library_7");
  // false asks for the single non-tumor sample.
  EXPECT_EQ(one.getSingleSampleName(false), "s1");
  EXPECT_TRUE(Contains(FailureText([&] { (void)one.getSingleSampleName(true); }),
                       "expecting exactly one tumor sample. Found 0. "));
  (void)one.addReadGroup("B", "s2", "lib2", "1", false);
  // Once there are two pairs, the name joins sample and library with an underscore.
  EXPECT_EQ(one.getSampleLibraryName(1), "s2_lib2");
  EXPECT_TRUE(Contains(FailureText([&] { (void)one.getSingleSampleName(false); }),
                       "expecting exactly one non-tumor sample. Found 2. s1,s2"));
}

TEST(ReadGroupList, MultiSampleAndLibraryChecks) {
  ReadGroupList rgl;
  // Set before any registration, the check fires when a second sample registers.
  rgl.setAssertOnMultiSample(true);
  (void)rgl.addReadGroup("A", "s1", "lib", "1", false);
  EXPECT_TRUE(Contains(FailureText([&] { (void)rgl.addReadGroup("B", "s2", "lib", "1", false); }),
                       "This use case cannot support input with multiple samples"));
  ReadGroupList libs;
  (void)libs.addReadGroup("A", "s1", "l1", "1", false);
  (void)libs.addReadGroup("B", "s1", "l2", "1", false);
  // Set after registration, the multi-library check fires only when assertSingleSampleOrLibrary is
  // called.
  libs.setAssertOnMultiLibrary(true);
  EXPECT_TRUE(Contains(FailureText([&] { libs.assertSingleSampleOrLibrary(); }),
                       "This use case cannot support input with multiple libraries (RGLB read-groups)"));
}

TEST(ReadGroupList, WaitersWakeOnRegistrationAndCopiesAreIndependent) {
  ReadGroupList rgl;
  // Blocks until a registration adds a header line.
  std::thread waiter([&] { rgl.waitUntilInitialized(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A registration without header lines does not mark the list initialized.
  (void)rgl.addReadGroup_noHeaderUpdate("X", "sx", "lx", "px", false, "", false);
  (void)rgl.addReadGroup("A", "s1", "lib", "1", false);
  waiter.join();
  ReadGroupList copy(rgl);
  // Resetting the copy leaves the original with its two groups, X and A.
  copy.reset();
  EXPECT_EQ(copy.getNumReadGroups(), 0u);
  EXPECT_EQ(rgl.getNumReadGroups(), 2u);
  // GetReadGroupList returns the same object on every call.
  EXPECT_EQ(&GetReadGroupList(), &GetReadGroupList());
}

}  // namespace
