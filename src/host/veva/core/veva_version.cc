/*
 * Keeps a constant table of packed release and image versions per board type and turns one column
 * of it into text. Every accessor goes through Column, which rejects a type past the table before
 * indexing, and then through Format, which splits the packed value into three fields. One macro
 * generates the text accessors, each with its own thread-local buffer. A static initializer
 * registers getHardwareRelease as the release source of the program's version text.
 */
#include "veva/core/veva_version.h"

#include <cstdio>

#include "infra/crypto/version.h"
#include "veva/public/veva_error.h"

namespace veva {

// Rows in board-type order (the board type name table); types 1, 2, 7 and 8
// have no hardware release and stay all zero.
const uint32_t g_versions[kBoardTypeCount][kVersionColumns] = {
    /* 0 Osprel/nwl */ {0x01003044, 0x01003040, 0x00000000, 0x01003043, 0x01003043, 0x01003044, 0x01003044, 0},
    /* 1 Intel/mcp  */ {0, 0, 0, 0, 0, 0, 0, 0},
    /* 2 IBM/capi   */ {0, 0, 0, 0, 0, 0, 0, 0},
    /* 3 Osprel/axi */ {0x01011608, 0x01011300, 0x00000000, 0x01011608, 0x01011608, 0x01011600, 0x00000000, 0},
    /* 4 AWS        */ {0x05021624, 0x04261818, 0x00000000, 0x05021624, 0x05021624, 0x05021620, 0x05021620, 0},
    /* 5 Alibaba    */ {0x06011253, 0x0133C971, 0x06011253, 0x06011253, 0x06011253, 0x06011253, 0x06011253, 0},
    /* 6 u200       */ {0x07021624, 0x18101306, 0x07021620, 0x07021624, 0x07021624, 0x07021620, 0x07021620, 0},
    /* 7 kcu1500    */ {0, 0, 0, 0, 0, 0, 0, 0},
    /* 8 nohw       */ {0, 0, 0, 0, 0, 0, 0, 0},
    /* 9 u250       */ {0x09021624, 0x00020001, 0x09021620, 0x09021624, 0x09021624, 0x09021620, 0x09021620, 0},
    /* 10 u250-fat  */ {0x10021624, 0x21062215, 0x10021620, 0x10021624, 0x10021624, 0x10021620, 0x10021620, 0},
};

namespace {

constexpr const char* kReleaseFormat = "%02X.%03X.%03X";
constexpr const char* kBaseFormat = "%02X%03X%03X";
// Unlike the base format, the minor and build fields print as lower-case hex.
constexpr const char* kImageFormat = "%02X%03x%03x";
// Text buffers: the release text has room for callers that append to it.
constexpr std::size_t kReleaseTextSize = 128;
// An image text is 2 + 3 + 3 characters plus the terminator, since the fields never exceed 0xFF,
// 0xFFF and 0xFFF.
constexpr std::size_t kImageTextSize = 32;

uint32_t Column(uint32_t boardType, VersionColumn column, Site site) {
  // The site names the accessor that rejected the type; the check runs before the row is read.
  if (boardType >= kBoardTypeCount) veva_fail(site, "Invalid board type ", boardType);
  return g_versions[boardType][column];
}

const char* Format(char* buffer, std::size_t size, const char* format, uint32_t v) {
  // A value 0x01002003 splits into 0x01, 0x002 and 0x003, which the release format prints as
  // "01.002.003". The shift by 24 takes the top 8 bits whole.
  std::snprintf(buffer, size, format, v >> 24, (v >> 12) & 0xFFFu, v & 0xFFFu);
  return buffer;
}

// The program's version text asks the table for its release; linking this
// unit installs it.
[[maybe_unused]] const bool g_releaseInstalled = [] {
  (void)infra::SetHardwareReleaseProvider(&getHardwareRelease);
  // Runs when the unit's statics are initialised; the previous provider returned by the call is
  // discarded.
  return true;
}();

}  // namespace

}  // namespace veva

using veva::Column;
using veva::Format;
using veva::Site;

// Returns the packed release itself, not text; type 8 gives 0.
uint32_t getHardwareRelease(uint32_t boardType) { return Column(boardType, veva::kColumnRelease, Site::kReleaseBoardType); }

// Each expansion defines one function with its own thread_local buffer. Two different accessors
// never share text, but two calls of the same accessor on one thread reuse the buffer.
#define VEVA_VERSION_TEXT_(Name, column, site, size, format)                     \
  const char* Name(uint32_t boardType) {                                         \
    const uint32_t v = Column(boardType, column, site);                          \
    thread_local char text[size];                                                \
    return Format(text, sizeof text, format, v);                                 \
  }

// Reads the same release column as getHardwareRelease, as text in the larger buffer.
VEVA_VERSION_TEXT_(getHardwareVersion, veva::kColumnRelease, Site::kVersionBoardType, veva::kReleaseTextSize,
                   veva::kReleaseFormat)
VEVA_VERSION_TEXT_(getHardwareBaseVersion, veva::kColumnBase, Site::kBaseVersionBoardType, veva::kImageTextSize,
                   veva::kBaseFormat)
VEVA_VERSION_TEXT_(getHardwareDiagVersion, veva::kColumnDiag, Site::kDiagVersionBoardType, veva::kImageTextSize,
                   veva::kImageFormat)
VEVA_VERSION_TEXT_(getHardwareDnaMapperVersion, veva::kColumnDnaMapper, Site::kDnaMapperVersionBoardType,
                   veva::kImageTextSize, veva::kImageFormat)
VEVA_VERSION_TEXT_(getHardwareRnaMapperVersion, veva::kColumnRnaMapper, Site::kRnaMapperVersionBoardType,
                   veva::kImageTextSize, veva::kImageFormat)
VEVA_VERSION_TEXT_(getHardwareHmmVersion, veva::kColumnHmm, Site::kHmmVersionBoardType, veva::kImageTextSize,
                   veva::kImageFormat)
VEVA_VERSION_TEXT_(getHardwareZipVersion, veva::kColumnZip, Site::kZipVersionBoardType, veva::kImageTextSize,
                   veva::kImageFormat)
VEVA_VERSION_TEXT_(getHardwareKpzVersion, veva::kColumnKpz, Site::kKpzVersionBoardType, veva::kImageTextSize,
                   veva::kImageFormat)

#undef VEVA_VERSION_TEXT_
