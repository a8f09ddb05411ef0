/*
 * Formats version texts into per-thread buffers, so concurrent callers never share one, and keeps
 * the hardware release provider in an atomic that any thread may swap or read.
 */
#include "infra/crypto/version.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#ifndef RUNFOLD_SOFTWARE_VERSION
#error "RUNFOLD_SOFTWARE_VERSION must be defined by the build"
#endif
#ifndef RUNFOLD_SOURCE_REVISION
#define RUNFOLD_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

namespace {

std::atomic<infra::HardwareReleaseFn> g_releaseProvider{nullptr};

}  // namespace

namespace infra {

HardwareReleaseFn SetHardwareReleaseProvider(HardwareReleaseFn fn) { return g_releaseProvider.exchange(fn); }

}  // namespace infra

extern "C" {

const char* getHostVersion(int boardType) {
  thread_local char HOST_VERSION[128];
  const infra::HardwareReleaseFn provider = g_releaseProvider.load();
  const uint32_t r = provider ? provider(static_cast<uint32_t>(boardType)) : 0;
  // The release splits into 8, 12 and 12 bits: 0x01002003 prints "01.002.003." before the software
  // version; without a provider r is 0.
  std::snprintf(HOST_VERSION, sizeof(HOST_VERSION), "%02x.%03x.%03x.%s", r >> 24, (r >> 12) & 0xFFF, r & 0xFFF,
                RUNFOLD_SOFTWARE_VERSION);
  return HOST_VERSION;
}

const char* getSwOnlyVersion(void) {
  thread_local char SW_VERSION[128];
  std::snprintf(SW_VERSION, sizeof(SW_VERSION), "%s", RUNFOLD_SOFTWARE_VERSION);
  return SW_VERSION;
}

const char* getInternalVersion(void) {
  thread_local char INTERNAL_VERSION[128];
  std::snprintf(INTERNAL_VERSION, sizeof(INTERNAL_VERSION), "%s", RUNFOLD_SOURCE_REVISION);
  return INTERNAL_VERSION;
}

}  // extern "C"
