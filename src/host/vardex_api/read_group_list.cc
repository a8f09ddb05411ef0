/*
 * Registry of read groups. Sample, library and platform-unit names are interned into tables that
 * map each name to a 16-bit index. Full read group IDs map to 16-bit group indices, and (sample,
 * library) pairs map to 32-bit indices. Groups come in through addReadGroup variants or from the
 * @RG lines of a SAM header. markInitialized() tells subscribers and wakes threads blocked in
 * waitUntilInitialized(), which the query methods call before they read. Each copy gets its own
 * mutex and condition variable, while GetReadGroupList() returns the single shared instance.
 */
#include "vardex_api/read_group_list.h"

#include <chrono>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>

#include "infra/util/vardex_exception.h"

// Mutex and condition variable are held by pointer so copies can be given fresh ones instead of
// sharing a lock.
ReadGroupList::ReadGroupList() : m_mutex(new infra::Mutex()), m_cv(new infra::CondVar()) {}

// The subscriber pointers are copied, so the copy notifies the same subscribers. Only
// m_initialized is read under the source's lock.
ReadGroupList::ReadGroupList(const ReadGroupList& other)
    : m_headerLines(other.m_headerLines),
      m_rgids(other.m_rgids),
      m_nameToRgid(other.m_nameToRgid),
      m_samples(other.m_samples),
      m_libraries(other.m_libraries),
      m_platformUnits(other.m_platformUnits),
      m_sampleLibraryTuples(other.m_sampleLibraryTuples),
      m_sampleLibraryPositions(other.m_sampleLibraryPositions),
      m_readGroups(other.m_readGroups),
      m_subscribers(other.m_subscribers),
      m_assertOnMultiSample(other.m_assertOnMultiSample),
      m_assertOnMultiLibrary(other.m_assertOnMultiLibrary),
      m_mutex(new infra::Mutex()),
      m_cv(new infra::CondVar()) {
  infra::MutexLock lock(*other.m_mutex);
  m_initialized = other.m_initialized;
}

// The old mutex and condition variable are replaced, not shared. This object's m_initialized is
// then set without its own lock.
ReadGroupList& ReadGroupList::operator=(const ReadGroupList& other) {
  if (this == &other) return *this;
  m_headerLines = other.m_headerLines;
  m_rgids = other.m_rgids;
  m_nameToRgid = other.m_nameToRgid;
  m_samples = other.m_samples;
  m_libraries = other.m_libraries;
  m_platformUnits = other.m_platformUnits;
  m_sampleLibraryTuples = other.m_sampleLibraryTuples;
  m_sampleLibraryPositions = other.m_sampleLibraryPositions;
  m_readGroups = other.m_readGroups;
  m_subscribers = other.m_subscribers;
  m_assertOnMultiSample = other.m_assertOnMultiSample;
  m_assertOnMultiLibrary = other.m_assertOnMultiLibrary;
  bool initialized = false;
  {
    infra::MutexLock lock(*other.m_mutex);
    initialized = other.m_initialized;
  }
  m_mutex.reset(new infra::Mutex());
  m_cv.reset(new infra::CondVar());
  m_initialized = initialized;
  return *this;
}

// try_emplace inserts only when the name is absent. With names ["a","b"], "c" gets 2 and is
// appended, while "a" returns 0 and changes nothing.
uint16_t ReadGroupList::lookupOrInsert(const std::string& name, NameTable& table) {
  // The full position is kept and narrowed on return: a table can outgrow 16
  // bits through registrations that fail after their names went in.
  const auto inserted = table.positions.try_emplace(name, table.names.size());
  if (inserted.second) table.names.push_back(name);
  return static_cast<uint16_t>(inserted.first->second);
}

// Indices follow first appearance: (0,0) gets 0, (1,0) gets 1, and (0,0) again returns 0 without
// growing the list.
uint32_t ReadGroupList::getSampleLibraryIndex(uint16_t sample, uint16_t library) {
  const std::pair<uint16_t, uint16_t> key(sample, library);
  const auto inserted =
      m_sampleLibraryPositions.try_emplace(key, static_cast<uint32_t>(m_sampleLibraryTuples.size()));
  if (inserted.second) m_sampleLibraryTuples.push_back(key);
  return inserted.first->second;
}

uint16_t ReadGroupList::addReadGroup_noHeaderUpdate(const std::string& id, const std::string& sm,
                                                    const std::string& lb, const std::string& pu, bool isTumorFile,
                                                    const std::string& prefix, bool usePrefix) {
  // Names are interned before the ID is checked, so they stay in the tables even if a later assert
  // fails.
  const uint16_t sampleId = lookupOrInsert(sm, m_samples);
  // Index 0 belongs to the first sample name seen, so with the flag set any second distinct name
  // fails here.
  VARDEX_ASSERT(!m_assertOnMultiSample || (sampleId == 0), "This use case cannot support input with multiple samples");
  const uint16_t libraryId = lookupOrInsert(lb, m_libraries);
  VARDEX_ASSERT(!m_assertOnMultiLibrary || (libraryId == 0),
                "This use case cannot support input with multiple libraries");
  const uint16_t laneId = lookupOrInsert(pu, m_platformUnits);
  const uint32_t sampleLibrary = getSampleLibraryIndex(sampleId, libraryId);
  // Example: prefix "f1" and id "A" give "f1_A". An empty prefix or usePrefix false keeps "A".
  const std::string fullRgName = (usePrefix && !prefix.empty()) ? prefix + "_" + id : id;

  // Found through the hash map: a linear search of every ID made filling the
  // registry quadratic.
  const auto known = m_nameToRgid.find(fullRgName);
  // m_rgids.size() marks "not registered yet"; the branch below relies on it.
  const size_t found = known == m_nameToRgid.end() ? m_rgids.size() : known->second;
  if (found == m_rgids.size()) {
    VARDEX_ASSERT(m_rgids.size() < MAX_READ_GROUPS, "VARDEX supports a maximum of ", MAX_READ_GROUPS,
                  " read groups");
    m_rgids.push_back(fullRgName);
    const uint16_t rgId = static_cast<uint16_t>(m_rgids.size() - 1);
    // The new index is the position in both m_rgids and m_readGroups, which the assert below
    // checks.
    m_nameToRgid[fullRgName] = rgId;
    // The lane index is stored narrowed to 8 bits.
    m_readGroups.emplace_back(rgId, sampleId, libraryId, sampleLibrary, static_cast<uint8_t>(laneId), isTumorFile);
    VARDEX_ASSERT((m_readGroups.size() - 1) == rgId);
    return rgId;
  }
  // Re-registration path: the earlier group must agree on sample, library, lane and tumor flag, or
  // an assert names the clash.
  const uint16_t rgId = static_cast<uint16_t>(found);
  // The map holds full IDs; looking up the full ID keeps prefixed
  // re-registrations consistent with the first one.
  const std::string& rgName = fullRgName;
  VARDEX_ASSERT(m_nameToRgid.find(rgName) != m_nameToRgid.end());
  static const char* const kHint =
      "  If your read groups are from different files you can try adding the --prepend-filename-to-rgid option on "
      "the command line";
  VARDEX_ASSERT(m_nameToRgid[fullRgName] == rgId, "ERROR: two separate read groups have the same RGID.", kHint);
  const ReadGroup& rg = m_readGroups[rgId];
  VARDEX_ASSERT(rg.getRgIndex() == rgId);
  VARDEX_ASSERT(rg.getSample() == sampleId, "ERROR: two read groups with different sample names have the same RGID.",
                kHint);
  VARDEX_ASSERT(rg.getLibrary() == libraryId,
                "ERROR: two read groups with different library names have the same RGID.", kHint);
  VARDEX_ASSERT(rg.getLane() == laneId, "ERROR: two read groups with different lane names have the same RGID.",
                kHint);
  VARDEX_ASSERT(rg.isTumor() == isTumorFile,
                "ERROR: same read group ID appears in both tumor and normal datasets.", kHint);
  return rgId;
}

// Subscribers hear the group count before the flag is set; waiting threads are woken only
// afterwards.
void ReadGroupList::markInitialized() {
  for (ReadGroupSubscriber* s : m_subscribers) s->readGroupsChanged(static_cast<uint16_t>(m_rgids.size()));
  infra::MutexLock lock(*m_mutex);
  m_initialized = true;
  m_cv->NotifyAll();
}

uint16_t ReadGroupList::addReadGroupWithAdditionalTags(const std::string& id, const std::string& sm,
                                                       const std::string& lb, const std::string& pu,
                                                       const std::string& tags, bool tumor) {
  const uint16_t index = addReadGroup_noHeaderUpdate(id, sm, lb, pu, tumor, std::string(), false);
  // Example: id "rg1", lb "L", empty pu, sm "S" gives "@RG\tID:rg1\tLB:L\tSM:S\n". tags is
  // appended verbatim with no separator added.
  std::string line = "@RG\tID:" + id + "\tLB:" + lb;
  if (!pu.empty()) line += "\tPU:" + pu;
  if (!sm.empty()) line += "\tSM:" + sm;
  line += tags;
  line += "\n";
  m_headerLines.push_back(line);
  markInitialized();
  return index;
}

uint16_t ReadGroupList::addReadGroup(const std::string& id, const std::string& sm, const std::string& lb,
                                     const std::string& pu, bool tumor) {
  return addReadGroupWithAdditionalTags(id, sm, lb, pu, std::string(), tumor);
}

// Finds "TAG:" anywhere in the line, and start skips three characters, which fits two-letter tags.
// Example: in "@RG\tID:x\tSM:y\n", "SM" is found at 9, start is 12, end is 13, giving "y". A
// missing tag gives an empty string.
std::string ReadGroupList::getHeaderField(const char* line, size_t length, const char* tag) {
  const std::string text(line, length);
  const size_t at = text.find(std::string(tag) + ":");
  if (at == std::string::npos) return std::string();
  const size_t start = at + 3;
  const size_t end = text.find_first_of("\t\n", start);
  const bool fieldEnd = end != std::string::npos;
  // A value must be ended by a tab or newline; a last field with no newline fails here.
  VARDEX_ASSERT(fieldEnd, "Malformed RG line: ", text);
  return text.substr(start, end - start);
}

void ReadGroupList::addReadGroup(const std::string& text, bool tumor, const std::string& prefix, bool usePrefix) {
  const size_t nl = text.find('\n');
  // Only the first line is kept, with its newline; text with no newline is kept whole.
  const std::string line = nl == std::string::npos ? text : text.substr(0, nl + 1);
  // Stored before parsing, so the line stays in the header even if registration then asserts.
  m_headerLines.push_back(line);
  const std::string id = getHeaderField(line.data(), line.size(), "ID");
  const std::string lb = getHeaderField(line.data(), line.size(), "LB");
  const std::string sm = getHeaderField(line.data(), line.size(), "SM");
  const std::string pu = getHeaderField(line.data(), line.size(), "PU");
  (void)addReadGroup_noHeaderUpdate(id, sm, lb, pu, tumor, prefix, usePrefix);
}

const char* ReadGroupList::addSamRg(const char* text, size_t length, bool tumor, const std::string& prefix,
                                    bool usePrefix) {
  const char* end = text + length;
  const char* lineEnd = static_cast<const char*>(std::memchr(text, '\n', length));
  // Passes the full text on, and addReadGroup() trims it to the first line. Any other line is
  // skipped.
  if (length >= 3 && std::memcmp(text, "@RG", 3) == 0) {
    addReadGroup(std::string(text, length), tumor, prefix, usePrefix);
    VARDEX_ASSERT(lineEnd, "Malformed RG line: ", std::string(text, length));
    return lineEnd + 1;
  }
  // Returns the start of the next line, or the end of the text when no newline remains.
  return lineEnd ? lineEnd + 1 : end;
}

void ReadGroupList::InitWithGroupsFromSamHeader(const std::string& header, int /*ignored*/, bool tumor,
                                                const std::string& filePath, bool usePrefix) {
  const size_t slash = filePath.find_last_of('/');
  // The prefix is the base name without its last extension: "/data/s1.bam" gives "s1". A leading
  // dot is kept, so ".bam" stays ".bam".
  std::string prefix = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
  const size_t dot = prefix.rfind('.');
  if (dot != std::string::npos && dot != 0) prefix.resize(dot);

  bool any = false;
  size_t pos = 0;
  // Scans only the leading '@' lines; the first line not starting with '@' ends the header.
  while (pos < header.size() && header[pos] == '@') {
    const size_t nl = header.find('\n', pos);
    const size_t lineEnd = nl == std::string::npos ? header.size() : nl;
    if (header.compare(pos, 3, "@RG") == 0) {
      const std::string line = header.substr(pos, lineEnd - pos) + "\n";
      (void)addSamRg(line.data(), line.size(), tumor, prefix, usePrefix);
      any = true;
    }
    // Past the end when the last line has no newline, which ends the loop.
    pos = lineEnd + 1;
  }
  // A header without @RG lines gets one default group so that index 0 always exists.
  if (!any) {
    (void)addReadGroup("RG0", "SM0", "LB0", "PU0", tumor);
  }
  markInitialized();
}

// The pointers refer into the tables, so a later registration that grows them, or reset(), can
// invalidate them.
void ReadGroupList::getReadGroupParams(uint16_t rgID, const std::string** id, const std::string** sample,
                                       const std::string** library, const std::string** platformUnit) const {
  VARDEX_ASSERT(rgID < m_rgids.size());
  const ReadGroup& rg = m_readGroups[rgID];
  *id = &m_rgids[rgID];
  *sample = &m_samples.names[rg.getSample()];
  *library = &m_libraries.names[rg.getLibrary()];
  *platformUnit = &m_platformUnits.names[rg.getLane()];
}

void ReadGroupList::waitUntilInitialized() {
  infra::MutexLock lock(*m_mutex);
  const auto start = std::chrono::system_clock::now();
  // The deadline is fixed at 30 seconds from entry, so spurious wakeups cannot extend the total
  // wait.
  const auto deadline = start + std::chrono::seconds(30);
  while (!m_initialized) {
    const auto left = deadline - std::chrono::system_clock::now();
    const bool ok = left.count() > 0 &&
                    m_cv->WaitFor(*m_mutex, left, [this]() { return m_initialized; });
    if (!ok && !m_initialized) {
      VARDEX_ASSERT(0 && "Timeout while trying to read uninitialized read group list");
    }
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
  // Reports only waits of 1 ms or more. Two significant digits are printed, so 1500 ms shows as
  // 1.5 seconds.
  if (ms >= 1) {
    std::ostringstream out;
    out << "Loaded read group list after " << std::setprecision(2) << static_cast<double>(ms) / 1000.0
        << " seconds\n";
    std::cerr << out.str();
  }
}

std::string ReadGroupList::getSampleLibraryName(uint32_t sampleLibrary) {
  for (const ReadGroup& rg : m_readGroups) {
    // The wait happens inside the loop, so with no groups it never waits and the fallback name is
    // returned.
    waitUntilInitialized();
    if (rg.getSampleLibrary() != sampleLibrary) continue;
    // With a single library the sample name alone is used; otherwise, for example, "S_L". With no
    // matching group the result is "Sample_Library_3".
    if (m_libraries.names.size() <= 1) return m_samples.names[rg.getSample()];
    return m_samples.names[rg.getSample()] + "_" + m_libraries.names[rg.getLibrary()];
  }
  return "Sample_Library_" + std::to_string(sampleLibrary);
}

size_t ReadGroupList::getNumNormalSamples() {
  std::set<uint16_t> samples;
  // Counts distinct sample indices among the non-tumor groups.
  for (const ReadGroup& rg : m_readGroups) {
    waitUntilInitialized();
    if (!rg.isTumor()) samples.insert(rg.getSample());
  }
  return samples.size();
}

std::string ReadGroupList::getSingleSampleName(bool tumor) {
  std::vector<std::string> sampleNames;
  // Collects distinct sample names of the chosen kind in first-seen order; the assert lists them
  // comma-separated.
  for (const ReadGroup& rg : m_readGroups) {
    waitUntilInitialized();
    if (rg.isTumor() != tumor) continue;
    const std::string& name = m_samples.names[rg.getSample()];
    bool seen = false;
    for (const std::string& n : sampleNames) seen = seen || n == name;
    if (!seen) sampleNames.push_back(name);
  }
  if (sampleNames.size() != 1) {
    std::string joined;
    for (size_t i = 0; i < sampleNames.size(); ++i) joined += (i ? "," : "") + sampleNames[i];
    VARDEX_ASSERT(sampleNames.size() == 1, "expecting exactly one ", tumor ? "tumor" : "non-tumor",
                  " sample. Found ", sampleNames.size(), ". ", joined);
  }
  return sampleNames[0];
}

void ReadGroupList::assertSingleSampleOrLibrary() {
  // Each check waits for initialisation only when its flag is set.
  if (m_assertOnMultiSample) {
    waitUntilInitialized();
    VARDEX_ASSERT(!m_assertOnMultiSample || getNumSamples() <= 1,
                  "This use case cannot support input with multiple samples (RGSM read-groups)");
  }
  if (m_assertOnMultiLibrary) {
    waitUntilInitialized();
    VARDEX_ASSERT(!m_assertOnMultiLibrary || getNumSampleLibraryTuples() <= 1,
                  "This use case cannot support input with multiple libraries (RGLB read-groups)");
  }
}

void ReadGroupList::reset() {
  m_headerLines.clear();
  m_rgids.clear();
  m_samples = NameTable();
  m_libraries = NameTable();
  m_platformUnits = NameTable();
  m_readGroups.clear();
  // Subscribers are dropped as well, so they must subscribe again after a reset.
  m_subscribers.clear();
  m_nameToRgid.clear();
  // Sample-library indices restart with the registry: stale pairs would give
  // new registrations indices that no read group of the new list explains.
  m_sampleLibraryTuples.clear();
  m_sampleLibraryPositions.clear();
  infra::MutexLock lock(*m_mutex);
  // Queries block again until the next markInitialized().
  m_initialized = false;
}

ReadGroupList& GetReadGroupList() {
  // A function-local static is built on the first call, and C++11 makes that thread-safe.
  static ReadGroupList list;
  return list;
}
