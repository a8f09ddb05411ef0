// ReadGroupList: the process-wide registry of read groups.
//
// Each registered read-group ID gets a 16-bit index (at most 65535 IDs);
// sample names, library names and platform units get indices in first-seen
// order, as do distinct (sample, library) pairs. Each registration through
// the header-writing paths keeps its "@RG" header line. Registering an ID a
// second time must repeat its sample, library, platform unit and tumor flag
// (assertion otherwise) and returns the first index.
//
// Threads: registration takes no lock and runs on one thread before readers
// start. Readers on other threads that need the registry complete call
// waitUntilInitialized (done by the sample/library queries), which waits on
// the list's condition variable for at most 30 seconds.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infra/public/mutex.h"
// After mutex.h: the hash map's headers bring annotation macros of their own.
#include "infra/public/flat_hash.h"

class ReadGroupSubscriber {
 public:
  virtual ~ReadGroupSubscriber() = default;
  virtual void readGroupsChanged(uint16_t numReadGroups) = 0;
};

class ReadGroupList {
 public:
  static constexpr size_t MAX_READ_GROUPS = 65535;

  class ReadGroup {
   public:
    ReadGroup(uint16_t rgIndex, uint16_t sample, uint16_t library, uint32_t sampleLibrary, uint8_t lane, bool tumor)
        : m_rgIndex(rgIndex), m_sample(sample), m_library(library), m_sampleLibrary(sampleLibrary), m_lane(lane),
          m_tumor(tumor) {}
    [[nodiscard]] uint16_t getRgIndex() const { return m_rgIndex; }
    [[nodiscard]] uint16_t getSample() const { return m_sample; }
    [[nodiscard]] uint16_t getLibrary() const { return m_library; }
    [[nodiscard]] uint32_t getSampleLibrary() const { return m_sampleLibrary; }
    [[nodiscard]] uint8_t getLane() const { return m_lane; }
    [[nodiscard]] bool isTumor() const { return m_tumor; }

   private:
    uint16_t m_rgIndex;
    uint16_t m_sample;
    uint16_t m_library;
    uint32_t m_sampleLibrary;
    uint8_t m_lane;
    bool m_tumor;
  };

  // Distinct names in first-seen order; a name's index is its position. The
  // hash index beside the list keeps registering tens of thousands of
  // samples linear instead of quadratic.
  struct NameTable {
    std::vector<std::string> names;
    infra::flat_hash_map<std::string, size_t> positions;
  };

  ReadGroupList();
  ReadGroupList(const ReadGroupList& other);
  ReadGroupList& operator=(const ReadGroupList& other);

  // Registration with a header line "@RG\tID:..\tLB:..[\tPU:..][\tSM:..]<tags>\n";
  // marks the list initialized and tells the subscribers.
  [[nodiscard]] uint16_t addReadGroup(const std::string& id, const std::string& sm, const std::string& lb,
                                      const std::string& pu, bool tumor);
  [[nodiscard]] uint16_t addReadGroupWithAdditionalTags(const std::string& id, const std::string& sm,
                                                        const std::string& lb, const std::string& pu,
                                                        const std::string& tags, bool tumor);
  // Registers the first line of text (an "@RG" line) and keeps it as header line.
  void addReadGroup(const std::string& text, bool tumor, const std::string& prefix, bool usePrefix);
  [[nodiscard]] uint16_t addReadGroup_noHeaderUpdate(const std::string& id, const std::string& sm,
                                                     const std::string& lb, const std::string& pu, bool tumor,
                                                     const std::string& prefix, bool usePrefix);
  // Registers text when it is an "@RG" line; returns the start of the next line.
  const char* addSamRg(const char* text, size_t length, bool tumor, const std::string& prefix, bool usePrefix);
  void InitWithGroupsFromSamHeader(const std::string& header, int ignored, bool tumor, const std::string& filePath,
                                   bool usePrefix);

  void getReadGroupParams(uint16_t rgID, const std::string** id, const std::string** sample,
                          const std::string** library, const std::string** platformUnit) const;
  [[nodiscard]] uint32_t getSampleLibraryIndex(uint16_t sample, uint16_t library);
  // Index of name in table (16-bit, as stored in a ReadGroup), appending it when new.
  [[nodiscard]] static uint16_t lookupOrInsert(const std::string& name, NameTable& table);
  [[nodiscard]] static std::string getHeaderField(const char* line, size_t length, const char* tag);
  [[nodiscard]] std::string getSampleLibraryName(uint32_t sampleLibrary);
  [[nodiscard]] size_t getNumNormalSamples();
  [[nodiscard]] std::string getSingleSampleName(bool tumor);
  void assertSingleSampleOrLibrary();
  void waitUntilInitialized();
  void reset();

  void subscribe(ReadGroupSubscriber* s) { m_subscribers.push_back(s); }
  void setAssertOnMultiSample(bool on) { m_assertOnMultiSample = on; }
  void setAssertOnMultiLibrary(bool on) { m_assertOnMultiLibrary = on; }

  [[nodiscard]] const std::vector<std::string>& getHeaderLines() const { return m_headerLines; }
  [[nodiscard]] size_t getNumReadGroups() const { return m_rgids.size(); }
  [[nodiscard]] size_t getNumSamples() const { return m_samples.names.size(); }
  [[nodiscard]] size_t getNumLibraries() const { return m_libraries.names.size(); }
  [[nodiscard]] size_t getNumSampleLibraryTuples() const { return m_sampleLibraryTuples.size(); }
  [[nodiscard]] const ReadGroup& getReadGroup(uint16_t rgId) const { return m_readGroups.at(rgId); }

 private:
  void markInitialized();

  std::vector<std::string> m_headerLines;
  std::vector<std::string> m_rgids;
  infra::flat_hash_map<std::string, uint16_t> m_nameToRgid;
  NameTable m_samples;
  NameTable m_libraries;
  NameTable m_platformUnits;
  std::deque<std::pair<uint16_t, uint16_t>> m_sampleLibraryTuples;
  // Position of each pair in m_sampleLibraryTuples.
  infra::flat_hash_map<std::pair<uint16_t, uint16_t>, uint32_t> m_sampleLibraryPositions;
  std::vector<ReadGroup> m_readGroups;
  std::deque<ReadGroupSubscriber*> m_subscribers;
  bool m_assertOnMultiSample = false;
  bool m_assertOnMultiLibrary = false;

  std::unique_ptr<infra::Mutex> m_mutex;
  std::unique_ptr<infra::CondVar> m_cv;
  bool m_initialized = false;  // set and read under *m_mutex once readers may exist
};

ReadGroupList& GetReadGroupList();
