// What the layer knows by number about accelerator functions (AFUs), FPGA
// images and the card's own memory: the names and hardware flags of AFU ids 0
// to 31, the AFU serving each engine type, the names and folders of image
// ids 0 to 14, the texts of AFU masks and partial-reconfiguration flags, and
// where each AFU's working region lies in card memory.
//
// Applications register their own AFUs (ids 24 to 31) and image locations at
// start-up. Name and location texts are not copied: the registering caller
// keeps them alive for as long as they may be read. Engine types run from 0
// to 31 and image ids from 0 to 14; a registration outside the tables fails
// with the layer's error and writes nothing. Registering an AFU (null name)
// again unregisters it: every engine type it served goes back to the AFU it
// had before the registration.
//
// Concurrency: no lock; registration and size setting happen during
// initialisation, before connections read the tables from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace veva {

class Board;

constexpr int AFUS_COUNT_MAX = 32;
constexpr int IMAGES_COUNT_MAX = 15;
constexpr int ENGINE_TYPES_COUNT = 32;
// Ids applications may register.
constexpr int kFirstCustomAfu = 24;
constexpr int kLastCustomAfu = 31;

// AFU ids with a card-memory region or a special meaning.
enum AfuId : int {
  kAfuNone = -1,
  kAfuDnaMapper = 0,
  kAfuRnaMapper = 1,
  kAfuVbamLoopback = 2,
  kAfuSimpleLoopback = 3,
  kAfuHmm = 4,
  kAfuUnzip = 5,
  kAfuZip = 6,
  kAfuSmw = 7,
  kAfuMemory = 8,
  kAfuDnaConfig = 9,
  kAfuRnaConfig = 10,
  kAfuRans = 11,
  kAfuDiag = 12,
  kAfuGraph = 13,
  kAfuBlank = 14,
  kAfuDeepKpz = 15,
};

// Partial-reconfiguration flags.
enum PrFlag : unsigned {
  kPrForce = 0x1,
  kPrNoCheck = 0x2,
  kPrReload = 0x4,
  kPrRetention = 0x8,
};

[[nodiscard]] bool VEVA_RegisterAfu(int afuId, const char* name, unsigned engineType, uint64_t hwFlags);
bool VEVA_RegisterBitstream(int imageId, const char* name, const char* location);
[[nodiscard]] const char* VEVA_GetAfuName(int afuId);   // -1 gives "?"
[[nodiscard]] uint64_t VEVA_GetAfuHwFlags(int afuId);
[[nodiscard]] const char* VEVA_GetImageName(int imageId);
[[nodiscard]] const char* VEVA_GetImageLocation(int imageId);
// The AFU id of an engine type on a board type (-1: none).
[[nodiscard]] int ENGINE2AFUID(unsigned engineType, unsigned boardType);
// Names of the mask's AFUs joined with ","; without `all` the loopback and
// config AFUs are left out.
[[nodiscard]] std::string VEVA_AfuMaskToString(unsigned mask, bool all);
[[nodiscard]] std::string VEVA_PrFlagsToString(unsigned flags);

// Card memory.
[[nodiscard]] bool VEVA_SetBoardMemorySizeForAfu(int afuId, uint64_t size);
[[nodiscard]] bool VEVA_GetBoardMemoryForAfu(Board* board, int afuId, uint64_t& offset, uint64_t& size);
[[nodiscard]] bool VEVA_OverlapsReferenceBoardMemory(Board* board, uint64_t address);
// "Board memory mapping:" and one line per region of the board. The form
// without a board, for the first selected board, is in layer/veva_init.h.
void VEVA_PrintBoardMemoryInfo(Board* board);

// Puts the tables back to their state at program start. Test programs only.
void ResetAfuTablesForTesting();

}  // namespace veva
