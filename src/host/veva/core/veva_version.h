// The hardware version table: for every board type (0 to 10) the release of
// its accelerator hardware and the versions of the FPGA images of that
// release, as packed numbers (bits 31-24 major, 23-12 minor, 11-0 build; 0
// means none), and their texts.
//
// Texts: getHardwareVersion "%02X.%03X.%03X" (upper case, with points; it
// names bitstream folders), getHardwareBaseVersion "%02X%03X%03X", the image
// versions "%02X%03x%03x" (major upper case, minor and build lower case).
// The program's version text (getHostVersion, infra/crypto/version.h) shows
// the same release lower case, "%02x.%03x.%03x"; this unit installs the
// table's release as its source, so type 8 ("nohw") gives 00.000.000 in both.
//
// A board type above 10 fails with the layer's error "Invalid board type "
// and the type, in every function including getHardwareRelease.
//
// Each text function returns a buffer of the calling thread that the next
// call of the same function on that thread rewrites. The table is constant;
// any thread may call.
#pragma once

#include <cstdint>

namespace veva {

// Columns of a row of the version table.
enum VersionColumn : int {
  kColumnRelease = 0,
  kColumnBase = 1,
  kColumnDiag = 2,
  kColumnDnaMapper = 3,
  kColumnRnaMapper = 4,
  kColumnHmm = 5,
  kColumnZip = 6,
  kColumnKpz = 7,
  kVersionColumns = 8,
};

constexpr uint32_t kBoardTypeCount = 11;

extern const uint32_t g_versions[kBoardTypeCount][kVersionColumns];

}  // namespace veva

[[nodiscard]] uint32_t getHardwareRelease(uint32_t boardType);
const char* getHardwareVersion(uint32_t boardType);
const char* getHardwareBaseVersion(uint32_t boardType);
const char* getHardwareDiagVersion(uint32_t boardType);
const char* getHardwareDnaMapperVersion(uint32_t boardType);
const char* getHardwareRnaMapperVersion(uint32_t boardType);
const char* getHardwareHmmVersion(uint32_t boardType);
const char* getHardwareZipVersion(uint32_t boardType);
const char* getHardwareKpzVersion(uint32_t boardType);
