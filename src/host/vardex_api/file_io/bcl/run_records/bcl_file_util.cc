/*
 * Builds the text of base-call input paths, per-sample output paths and per-sample input
 * sub-folders, and creates folders and whole files. Every folder created here goes through
 * MakeDirectory. MakeDirectory accepts an existing folder only when CheckOwnedFolder reports
 * nothing against it. The path builders keep no state and fill a vector the caller passes in. Each
 * create or write failure fails an assertion.
 */
#include "vardex_api/file_io/bcl/run_records/bcl_file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "infra/util/customer_log.h"
#include "infra/util/output_files.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"

// Messages name this unit and the line of each check as fixed constants:
// moving code does not change what users and their scripts see.
namespace {
constexpr const char* kSourceUnit = "vardex_api/file_io/bcl/bcl_file_util.cc";
}  // namespace

namespace {

// The one rule for folders the conversion creates: an existing folder is
// fine, any other failure stops the run.
bool MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0770) == 0) return true;
  // Only EEXIST goes on; any other errno, such as a missing parent folder, fails here with the
  // path in the message.
  VARDEX_ASSERT_AT(kSourceUnit, 22, errno == EEXIST, "Could not create output subdirectory '", path, "'");
  // What stands there from an earlier run must be a folder of ours, never a
  // link that would lead the output elsewhere.
  const std::string why = infra::CheckOwnedFolder(path);
  VARDEX_ASSERT_AT(kSourceUnit, 26, why.empty(), "Output subdirectory '", path, "' cannot be used: it ", why);
  // false means the folder was already there and passed the check, not that anything failed.
  return false;
}

}  // namespace

std::string bcl_lane_folder(int lane) {
  char buf[16];
  snprintf(buf, sizeof buf, "L%03d/", lane);
  return buf;
}

std::string bcl_tile_prefix(int lane, int surface, int swath, int tile, int section) {
  char buf[64];
  // Lane 1, surface 2, swath 1, section 3, tile 5 give "s_1_21305."; any negative section, such as
  // the default -2, gives the short form "s_1_2105.".
  if (section >= 0)
    snprintf(buf, sizeof buf, "s_%1d_%1d%1d%1d%02d.", lane, surface, swath, section, tile);
  else
    snprintf(buf, sizeof buf, "s_%1d_%1d%1d%02d.", lane, surface, swath, tile);
  return buf;
}

void GenerateBCLFilePaths(const std::string& baseCallsDir, BCLFileFormat format, const char* laneFolder,
                          const char* tilePrefix, int first, int last, int surface, std::vector<std::string>& paths) {
  // The range test depends on the format constants running without gaps from 0 to 3.
  if (format < NonaggregatedUncompressedBCLFileFormat || format > CbclBCLFileFormat) {
    clog_error("Invalid bclFileFormat value in GenerateBCLFilePaths() (%d)\n", format);
    VARDEX_ASSERT_AT(kSourceUnit, 51, false);
  }
  // last == first - 1 gives an empty list; a shorter range fails the assertion.
  VARDEX_ASSERT_AT(kSourceUnit, 53, last >= first - 1);
  // The vector is resized and overwritten, not appended to: entry c - first holds cycle c.
  paths.resize(static_cast<size_t>(last - first + 1));
  const std::string lane = laneFolder ? laneFolder : "";
  const std::string prefix = tilePrefix ? tilePrefix : "";
  char buf[32];
  for (int c = first; c <= last; ++c) {
    std::string& p = paths[static_cast<size_t>(c - first)];
    p = baseCallsDir;
    p += lane;
    // Block-gzip layout: one file per cycle directly in the lane folder, so cycle 7 with "L001/"
    // gives ".../L001/0007.bcl.bgzf".
    if (format == AggregatedBgzfBCLFileFormat) {
      snprintf(buf, sizeof buf, "%04d.bcl", c);
      p += buf;
      p += ".bgzf";
      continue;
    }
    // The other layouts put each cycle in its own folder, so cycle 12 gives "C12.1/".
    snprintf(buf, sizeof buf, "C%d.1/", c);
    p += buf;
    if (format == CbclBCLFileFormat) {
      // The lane folder without its trailing "/" names the CBCL file: "L001/" and surface 2 give
      // "L001_2.cbcl". An empty folder gives "_2.cbcl".
      p += lane.empty() ? lane : lane.substr(0, lane.size() - 1);
      p += "_";
      p += '0' + static_cast<char>(surface);
      p += ".cbcl";
    } else {
      p += prefix;
      p += format == NonaggregatedCompressedBCLFileFormat ? "bcl.gz" : "bcl";
    }
  }
}

void ProduceFilepathPerSample(const std::string& outputDir, const std::string& compressionSuffix,
                              const char* extension, int isIndexRead, int readNumber, int lane,
                              const std::vector<int>& sampleNumbers, const std::vector<std::string>& sampleIds,
                              const std::vector<std::string>& sampleProjects, std::vector<std::string>& paths,
                              int segment, bool dirPrefix, bool projectSubdirs, int noLaneSplitting) {
  paths.reserve(paths.size() + sampleIds.size() + 1);
  char lanePart[16] = "";
  // The lane part is added only when noLaneSplitting is exactly 0; -1 (not set) and 1 both leave
  // it out of the name.
  if (noLaneSplitting == 0) snprintf(lanePart, sizeof lanePart, "_L%03d", lane);
  const char letter = isIndexRead ? 'I' : 'R';
  // e == 0 is the Undetermined entry and e >= 1 is sample e - 1, so the loop runs sampleIds.size()
  // + 1 times.
  for (size_t e = 0; e <= sampleIds.size(); ++e) {
    const bool isSample = e > 0;
    std::string path;
    if (dirPrefix) path = outputDir + "/";
    // A project folder is made only for a sample that has a project entry, and only for prefixed
    // paths. The result of MakeDirectory is ignored because an existing folder is fine.
    if (dirPrefix && projectSubdirs && !sampleProjects.empty() && isSample && e - 1 < sampleProjects.size()) {
      path += sampleProjects[e - 1] + "/";
      MakeDirectory(path);
    }
    path += isSample ? sampleIds[e - 1] : std::string("Undetermined");
    const int number = isSample && e - 1 < sampleNumbers.size() ? sampleNumbers[e - 1] : 0;
    char name[64];
    // Sample "A" with number 3, lanes split at lane 2, read 1 and segment 1 gives
    // "A_S3_L002_R1_001".
    snprintf(name, sizeof name, "_S%d%s_%c%d_%03d", number, lanePart, letter, readNumber, segment);
    path += name;
    path += extension ? extension : "";
    path += compressionSuffix;
    paths.push_back(std::move(path));
  }
}

void SubDirsForSampleSubdir(const BCLConversionSettings& settings, const FlowCellInfo& fc,
                            std::vector<std::pair<std::string, int>>& subRuns) {
  subRuns.clear();
  int firstLane = 1;
  // Lanes run from 1 to the table's last index; entry 0 holds no lane.
  int lastLane = static_cast<int>(fc.sampleIDsByLane.size()) - 1;
  // A chosen lane replaces the range, even a lane past the table's end, which LaneEntry reads as
  // empty.
  if (settings.onlyLane >= 1) firstLane = lastLane = settings.onlyLane;
  for (int lane = firstLane; lane <= lastLane; ++lane) {
    const std::vector<std::string>& ids = LaneEntry(fc.sampleIDsByLane, lane);
    if (std::find(ids.begin(), ids.end(), settings.subdirsBasedOnSampleId) == ids.end()) continue;
    subRuns.emplace_back(settings.inputDir + "/" + settings.subdirsBasedOnSampleId + "_L00" + std::to_string(lane),
                         lane);
  }
}

bool mkdir_checked(const std::string& path) { return MakeDirectory(path); }

int write_new_file(const char* path, const void* data, int64_t length) {
  const int fd = infra::OpenOutputFile(path, O_TRUNC, 0660);
  if (fd < 0) {
    clog_error("Could not write to new file '%s': %s\n", path, infra::OutputErrorText(errno).c_str());
    VARDEX_ASSERT_AT(kSourceUnit, 130, false);
  }
  const auto* p = static_cast<const uint8_t*>(data);
  int64_t done = 0;
  // write may take only part of the buffer, so the loop resumes at done until length bytes are
  // out. A length of 0 or below writes nothing.
  while (done < length) {
    const ssize_t w = write(fd, p + done, static_cast<size_t>(length - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A zero return sets no errno, so the message reports EIO.
      const int err = w < 0 ? errno : EIO;
      // The descriptor is closed before the failing assertion leaves the function.
      close(fd);
      clog_error("Could not write to new file '%s': %s\n", path, strerror(err));
      VARDEX_ASSERT_AT(kSourceUnit, 141, false);
    }
    done += w;
  }
  // The caller gets close's result, where a late write error can still show up.
  return close(fd);
}
