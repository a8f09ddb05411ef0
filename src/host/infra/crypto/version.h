// Version texts of the build.
//
// getHostVersion: the hardware release of a board type as "%02x.%03x.%03x"
// followed by "." and the software version (without hardware:
// "00.000.000.<sw>"). getSwOnlyVersion: the software version
// "major.minor.patch". getInternalVersion: the build's 40-character source
// revision. Each returns a buffer of the calling thread that the next call of
// the same function on that thread rewrites.
//
// The hardware layer, which sits above this library, installs its release
// table with SetHardwareReleaseProvider at start-up; until then every board
// type's release is 0.
#pragma once

#include <cstdint>

extern "C" {
const char* getHostVersion(int boardType);
const char* getSwOnlyVersion(void);
const char* getInternalVersion(void);
}

namespace infra {

using HardwareReleaseFn = uint32_t (*)(uint32_t boardType);
// nullptr restores the all-zero release. Returns the previous provider.
HardwareReleaseFn SetHardwareReleaseProvider(HardwareReleaseFn fn);

}  // namespace infra
