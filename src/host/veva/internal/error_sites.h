// The failure sites of the hardware layer: for each, the source unit and line
// that its messages name ("Assertion failed in <file> line <n> -- ...").
//
// These are fixed texts of the layer's interface: users and their scripts
// match them, so they do not follow the code when it moves. A new failure
// site gets a new entry here; an entry is never renumbered.
#pragma once

#include <cstddef>

namespace veva {

struct SourceSite {
  const char* file;
  int line;
};

enum class Site : int {
  // Public functions: driver check, selection, masks.
  kDriverSwBuildVersion,
  kDriverSwModeVersion,
  kDriverPoolDirMissing,
  kDriverVersionFileMissing,
  kDriverVersionUndecodable,
  kDriverVersionMismatch,
  kBoardInstanceMask,
  // Board detection.
  kBoardInfoLegacyDriver,
  kPciScanBoard,
  kDetectNoBoard,
  kDetectPlatformText,
  // AFU, image and card-memory tables.
  kRegisterAfuEngineType,
  kRegisterBitstreamImageId,
  kAfuNameId,
  kAfuHwFlagsId,
  kImageNameId,
  kImageLocationId,
  kBoardMemoryMinimum,
  kBoardMemorySpan,
  kBoardMemoryNoBoard,
  // Image information.
  kVersionForImageBoard,
  kClustersInfoBoard,
  kStreamsInfoBoard,
  kPrintBitstreamInfoBoard,
  // Version table.
  kReleaseBoardType,
  kVersionBoardType,
  kBaseVersionBoardType,
  kDiagVersionBoardType,
  kDnaMapperVersionBoardType,
  kRnaMapperVersionBoardType,
  kHmmVersionBoardType,
  kZipVersionBoardType,
  kKpzVersionBoardType,
  // Platform paths.
  kPlatformRoot,
  kCount
};

namespace error_sites_internal {
inline constexpr const char* kIntf = "src/host/veva/veva_intf";
inline constexpr const char* kVersion = "src/host/veva/veva_version";
inline constexpr const char* kPaths = "src/host/veva/public/platform_paths";
}  // namespace error_sites_internal

// Indexed by Site, in the order of the enumeration.
inline constexpr SourceSite kSourceSites[] = {
    {error_sites_internal::kIntf, 247},   // kDriverSwBuildVersion
    {error_sites_internal::kIntf, 256},   // kDriverSwModeVersion
    {error_sites_internal::kIntf, 264},   // kDriverPoolDirMissing
    {error_sites_internal::kIntf, 271},   // kDriverVersionFileMissing
    {error_sites_internal::kIntf, 280},   // kDriverVersionUndecodable
    {error_sites_internal::kIntf, 294},   // kDriverVersionMismatch
    {error_sites_internal::kIntf, 318},   // kBoardInstanceMask
    {error_sites_internal::kIntf, 402},   // kBoardInfoLegacyDriver
    {error_sites_internal::kIntf, 471},   // kPciScanBoard
    {error_sites_internal::kIntf, 497},   // kDetectNoBoard
    {error_sites_internal::kIntf, 522},   // kDetectPlatformText
    {error_sites_internal::kIntf, 566},   // kRegisterAfuEngineType
    {error_sites_internal::kIntf, 598},   // kRegisterBitstreamImageId
    {error_sites_internal::kIntf, 612},   // kAfuNameId
    {error_sites_internal::kIntf, 619},   // kAfuHwFlagsId
    {error_sites_internal::kIntf, 626},   // kImageNameId
    {error_sites_internal::kIntf, 632},   // kImageLocationId
    {error_sites_internal::kIntf, 741},   // kBoardMemoryMinimum
    {error_sites_internal::kIntf, 729},   // kBoardMemorySpan
    {error_sites_internal::kIntf, 778},   // kBoardMemoryNoBoard
    {error_sites_internal::kIntf, 1183},  // kVersionForImageBoard
    {error_sites_internal::kIntf, 1237},  // kClustersInfoBoard
    {error_sites_internal::kIntf, 1262},  // kStreamsInfoBoard
    {error_sites_internal::kIntf, 1293},  // kPrintBitstreamInfoBoard
    {error_sites_internal::kVersion, 61},   // kReleaseBoardType
    {error_sites_internal::kVersion, 68},   // kVersionBoardType
    {error_sites_internal::kVersion, 77},   // kBaseVersionBoardType
    {error_sites_internal::kVersion, 86},   // kDiagVersionBoardType
    {error_sites_internal::kVersion, 95},   // kDnaMapperVersionBoardType
    {error_sites_internal::kVersion, 104},  // kRnaMapperVersionBoardType
    {error_sites_internal::kVersion, 113},  // kHmmVersionBoardType
    {error_sites_internal::kVersion, 122},  // kZipVersionBoardType
    {error_sites_internal::kVersion, 131},  // kKpzVersionBoardType
    {error_sites_internal::kPaths, 58},     // kPlatformRoot
};
static_assert(sizeof(kSourceSites) / sizeof(kSourceSites[0]) == static_cast<std::size_t>(Site::kCount),
              "one source site per failure site");

constexpr const SourceSite& SourceOf(Site site) { return kSourceSites[static_cast<int>(site)]; }

}  // namespace veva
