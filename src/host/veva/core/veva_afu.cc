#include "veva/core/veva_afu.h"

#include <array>
#include <cstdio>

#include "veva/internal/console.h"
#include "veva/public/veva_board.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_platform.h"

namespace veva {

namespace {

constexpr std::array<const char*, AFUS_COUNT_MAX> kInitialAfuNames = {
    "DNA mapper", "RNA mapper", "VBAM loopback", "Simple loopback", "HMM",    "unzip",  "zip",    "SmW",
    "memory",     "DNA config", "RNA config",    "rANS",            "diag",   "graph",  "blank",  "DeepKPZ",
    "afu16",      "afu17",      "afu18",         "afu19",           "afu20",  "afu21",  "afu22",  "afu23",
    "afu24",      "afu25",      "afu26",         "afu27",           "afu28",  "afu29",  "afu30",  "afu31",
};

constexpr std::array<int, ENGINE_TYPES_COUNT> kInitialEngineAfus = {
    0, 2, -1, 4, -1, 11, 13, 15, 3, 5, 6, -1, 7, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};

constexpr std::array<const char*, IMAGES_COUNT_MAX> kInitialImageNames = {
    "unknown", "DNA mapper", "RNA mapper", "VC",        "ZIP/UNZIP", "DIAG",      "Deep KPZ", "image7",
    "image8",  "image9",     "image10",    "hdkimage0", "hdkimage1", "hdkimage2", "hdkimage3",
};

// AFUs whose names an AFU mask text leaves out unless all are asked for:
// VBAM loopback, simple loopback, DNA config and RNA config.
constexpr unsigned kHiddenAfuMask = 0x60c;

constexpr unsigned kPrFlagBits = 0xF;
constexpr uint64_t kRegionAlignment = 256;

// Card-memory sizes at program start and the floors of each region.
constexpr uint64_t kDefaultReferenceSize = 0x800000000ull;   // 32 GiB
constexpr uint64_t kDefaultGraphSize = 0x170000000ull;       // 5.75 GiB
constexpr uint64_t kDefaultKpzSize = 0x120000000ull;         // 4.5 GiB
// The HMM bulk, graph and deep-engine regions share one span of this size.
constexpr uint64_t kSharedSpan = 0x800000000ull;             // 32 GiB
// Cards above this size keep the reference region apart from the span.
constexpr uint64_t kSeparateReferenceAbove = 0xFFFFFFFFFull;  // 64 GiB - 1
constexpr uint64_t kMinReferenceSize = 0x800000000ull;
constexpr uint64_t kMinHmmSize = 0x400000000ull;
constexpr uint64_t kMinGraphSize = 0x170000000ull;
constexpr uint64_t kMinKpzSize = 0x120000000ull;

// The tables start from constants (no start-up code runs before them).
std::array<const char*, AFUS_COUNT_MAX> g_afuNames = kInitialAfuNames;
std::array<uint64_t, AFUS_COUNT_MAX> g_afuHwFlags = {};
std::array<int, ENGINE_TYPES_COUNT> g_engine2afuid = kInitialEngineAfus;
// What each engine type led to before a custom AFU took it over, so that
// unregistering the AFU gives the engine type its previous AFU back.
std::array<int, ENGINE_TYPES_COUNT> g_replacedEngineAfus = kInitialEngineAfus;
std::array<const char*, IMAGES_COUNT_MAX> g_imageNames = kInitialImageNames;
std::array<const char*, IMAGES_COUNT_MAX> g_imageLocations = {"", "", "", "", "", "", "", "", "", "", "", "", "", "", ""};
uint64_t g_boardMemSizeForReference = kDefaultReferenceSize;
uint64_t g_boardMemSizeForGraph = kDefaultGraphSize;
uint64_t g_boardMemSizeForKpz = kDefaultKpzSize;

void CheckAfuId(Site site, int afuid) { VEVA_CHECK(site, (afuid >= 0) and (afuid < veva::AFUS_COUNT_MAX)); }

void CheckImageId(Site site, int imageid) {
  VEVA_CHECK(site, (imageid >= 0) and (imageid < veva::IMAGES_COUNT_MAX));
}

}  // namespace

bool VEVA_RegisterAfu(int afuId, const char* name, unsigned engineType, uint64_t hwFlags) {
  if (afuId < kFirstCustomAfu || afuId > kLastCustomAfu) {
    char flags[40];
    std::snprintf(flags, sizeof flags, "0x%x_%08x", static_cast<unsigned>(hwFlags >> 32),
                  static_cast<unsigned>(hwFlags & 0xFFFFFFFFu));
    PrintLine(gen_string_("AFU registration [", afuId, ", ", flags, "] failed, need AFU ID between ",
                          kFirstCustomAfu, " and ", kLastCustomAfu));
    return false;
  }
  if (name == nullptr) {
    g_afuNames[afuId] = "";
    g_afuHwFlags[afuId] = 0;
    // Engine types that led to this AFU get back what it replaced; a custom
    // AFU that has been unregistered meanwhile is no mapping to return to.
    for (size_t e = 0; e < g_engine2afuid.size(); ++e) {
      if (g_engine2afuid[e] != afuId) continue;
      int previous = g_replacedEngineAfus[e];
      if (previous >= kFirstCustomAfu && previous <= kLastCustomAfu && g_afuNames[previous][0] == '\0') {
        previous = kInitialEngineAfus[e];
      }
      g_engine2afuid[e] = previous;
      g_replacedEngineAfus[e] = kInitialEngineAfus[e];
    }
    return true;
  }
  if (engineType >= static_cast<unsigned>(ENGINE_TYPES_COUNT)) {
    veva_fail(Site::kRegisterAfuEngineType, "Invalid engine type ", engineType, " for AFU ", afuId,
              " (max is ", ENGINE_TYPES_COUNT - 1, ")");
  }
  g_afuNames[afuId] = name;
  if (g_engine2afuid[engineType] != afuId) g_replacedEngineAfus[engineType] = g_engine2afuid[engineType];
  g_engine2afuid[engineType] = afuId;
  g_afuHwFlags[afuId] = hwFlags;
  return true;
}

bool VEVA_RegisterBitstream(int imageId, const char* name, const char* location) {
  CheckImageId(Site::kRegisterBitstreamImageId, imageId);
  g_imageNames[imageId] = name;
  g_imageLocations[imageId] = name != nullptr ? location : "";
  return true;
}

const char* VEVA_GetAfuName(int afuId) {
  if (afuId == kAfuNone) return "?";
  CheckAfuId(Site::kAfuNameId, afuId);
  return g_afuNames[afuId];
}

uint64_t VEVA_GetAfuHwFlags(int afuId) {
  CheckAfuId(Site::kAfuHwFlagsId, afuId);
  return g_afuHwFlags[afuId];
}

const char* VEVA_GetImageName(int imageId) {
  CheckImageId(Site::kImageNameId, imageId);
  return g_imageNames[imageId];
}

const char* VEVA_GetImageLocation(int imageId) {
  CheckImageId(Site::kImageLocationId, imageId);
  return g_imageLocations[imageId];
}

int ENGINE2AFUID(unsigned engineType, unsigned boardType) {
  // Engine types past the table have no AFU.
  if (engineType >= static_cast<unsigned>(ENGINE_TYPES_COUNT)) return kAfuNone;
  const int entry = g_engine2afuid[engineType];
  if (entry != 0) return entry;
  // Engine type 0 is a mapper: the RNA mapper on the AXI and AWS cards.
  return boardType == kBoardOsprelAxi || boardType == kBoardAws ? kAfuRnaMapper : kAfuDnaMapper;
}

std::string VEVA_AfuMaskToString(unsigned mask, bool all) {
  if (!all) mask &= ~kHiddenAfuMask;
  std::string text;
  for (int afu = 0; afu < AFUS_COUNT_MAX; ++afu) {
    if ((mask & (1u << afu)) == 0) continue;
    if (!text.empty()) text += ",";
    text += g_afuNames[afu] != nullptr ? g_afuNames[afu] : "";
  }
  return text;
}

std::string VEVA_PrFlagsToString(unsigned flags) {
  if (flags == 0) return "none";
  static constexpr struct {
    unsigned bit;
    const char* name;
  } kNames[] = {{kPrForce, "force"}, {kPrNoCheck, "nocheck"}, {kPrReload, "reload"}, {kPrRetention, "retention"}};
  std::string text;
  for (const auto& n : kNames) {
    if ((flags & n.bit) == 0) continue;
    if (!text.empty()) text += ",";
    text += n.name;
  }
  if ((flags & ~kPrFlagBits) != 0) {
    if (!text.empty()) text += ",";
    char unknown[32];
    std::snprintf(unknown, sizeof unknown, "%ld?", static_cast<long>(flags & ~kPrFlagBits));
    text += unknown;
  }
  return text;
}

bool VEVA_SetBoardMemorySizeForAfu(int afuId, uint64_t size) {
  // Up to the next multiple of the alignment; a size too large to round
  // cannot fit any card and stays as it is.
  if (size <= UINT64_MAX - (kRegionAlignment - 1)) size = (size + kRegionAlignment - 1) & ~(kRegionAlignment - 1);
  switch (afuId) {
    case kAfuDnaMapper:
    case kAfuRnaMapper:
      g_boardMemSizeForReference = size;
      return true;
    case kAfuGraph:
      g_boardMemSizeForGraph = size;
      return true;
    case kAfuDeepKpz:
      g_boardMemSizeForKpz = size;
      return true;
    case kAfuHmm:
      return true;  // the HMM bulk takes what the others leave
    default:
      return false;
  }
}

bool VEVA_GetBoardMemoryForAfu(Board* board, int afuId, uint64_t& offset, uint64_t& size) {
  const uint64_t memory = board->EmbeddedMemoryGetSize();
  const uint64_t R = g_boardMemSizeForReference;
  const uint64_t G = g_boardMemSizeForGraph;
  const uint64_t K = g_boardMemSizeForKpz;
  const uint64_t base = memory > kSeparateReferenceAbove ? R : 0;
  const bool inSpan = afuId == kAfuHmm || afuId == kAfuGraph || afuId == kAfuDeepKpz;
  // Graph and deep-engine regions larger than the span would put regions
  // before its start.
  if (inSpan && (K > kSharedSpan || G > kSharedSpan - K)) {
    veva_fail(Site::kBoardMemorySpan, "Board memory allocation of ", G + K, " bytes for ", VEVA_GetAfuName(kAfuGraph),
              " and ", VEVA_GetAfuName(kAfuDeepKpz), " exceeds the shared region of ", kSharedSpan, " bytes");
  }
  uint64_t minimum = 0;
  switch (afuId) {
    case kAfuDnaMapper:
    case kAfuRnaMapper:
      offset = 0;
      size = R;
      minimum = kMinReferenceSize;
      break;
    case kAfuHmm:
      offset = base;
      size = kSharedSpan - K - G;
      minimum = kMinHmmSize;
      break;
    case kAfuGraph:
      offset = base + kSharedSpan - K - G;
      size = G;
      minimum = kMinGraphSize;
      break;
    case kAfuDeepKpz:
      offset = base + kSharedSpan - K;
      size = K;
      minimum = kMinKpzSize;
      break;
    default:
      offset = 0;
      size = 0;
      return false;
  }
  if (size < minimum) {
    veva_fail(Site::kBoardMemoryMinimum, "Board memory allocation of ", size, " bytes for ", VEVA_GetAfuName(afuId),
              " is below minimum required of ", minimum);
  }
  return true;
}

bool VEVA_OverlapsReferenceBoardMemory(Board* board, uint64_t address) {
  uint64_t offset = 0, size = 0;
  (void)VEVA_GetBoardMemoryForAfu(board, kAfuDnaMapper, offset, size);
  return offset <= address && address - offset < size;
}

void VEVA_PrintBoardMemoryInfo(Board* board) {
  if (board == nullptr) veva_fail(Site::kBoardMemoryNoBoard, "No board selected");
  static constexpr struct {
    int afu;
    const char* format;
  } kRegions[] = {
      {kAfuDnaMapper, "  reference: %x_%08x to %x_%08x"},
      {kAfuHmm, "  HMM bulk : %x_%08x to %x_%08x"},
      {kAfuGraph, "  GRAPH    : %x_%08x to %x_%08x"},
      {kAfuDeepKpz, "  DeepKPZ  : %x_%08x to %x_%08x"},
  };
  // All regions first, so a failing one prints nothing half-way.
  uint64_t offsets[4], sizes[4];
  for (int i = 0; i < 4; ++i) (void)VEVA_GetBoardMemoryForAfu(board, kRegions[i].afu, offsets[i], sizes[i]);
  PrintLine("Board memory mapping:");
  for (int i = 0; i < 4; ++i) {
    const uint64_t first = offsets[i];
    const uint64_t last = offsets[i] + sizes[i] - 1;
    char line[96];
    std::snprintf(line, sizeof line, kRegions[i].format, static_cast<unsigned>(first >> 32),
                  static_cast<unsigned>(first & 0xFFFFFFFFu), static_cast<unsigned>(last >> 32),
                  static_cast<unsigned>(last & 0xFFFFFFFFu));
    PrintLine(line);
  }
}

void ResetAfuTablesForTesting() {
  g_afuNames = kInitialAfuNames;
  g_afuHwFlags = {};
  g_engine2afuid = kInitialEngineAfus;
  g_replacedEngineAfus = kInitialEngineAfus;
  g_imageNames = kInitialImageNames;
  g_imageLocations.fill("");
  g_boardMemSizeForReference = kDefaultReferenceSize;
  g_boardMemSizeForGraph = kDefaultGraphSize;
  g_boardMemSizeForKpz = kDefaultKpzSize;
}

}  // namespace veva
