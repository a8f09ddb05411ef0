/*
 * Holds the table of known cards and works out which boards a machine has. A board's identity is
 * read from the kernel driver's per-board pciid file (first line "vendor:device" in hex, second
 * the device path) and looked up in the table by vendor and device. When g_useXrt is set, index 0
 * is taken to be a u250 instead. The PCI scan builds boards only for rows that have a factory.
 * VEVA_DetectBoardType chooses, in order: the software-mode default, the first scanned board with
 * a legacy driver, board 0's info record, or the first supported platform name.
 */
#include "veva/core/veva_platform.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "infra/storage/file_utils.h"
#include "infra/util/string_utils.h"
#include "veva/internal/console.h"
#include "veva/internal/platform_detection.h"
#include "veva/internal/system_bridge.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_state.h"

namespace veva {

// Row order matters. FindRow and BoardTypeFromPlatformNames return the first match, and the scan
// builds boards in row order. Every loop stops at the final row with vendor 0.
const platform_t g_platforms[] = {
    {kOwnCardVendor, kOsprelNwlDevice, "osprelnwl", false, kBoardOsprelNwl, nullptr},
    {kOwnCardVendor, kOsprelAxiDevice, "osprelaxi", false, kBoardOsprelAxi, MakeOsprelBoard},
    {kOwnCardVendor, kOwnAwsDevice, "aws", true, kBoardAws, MakeAwsBoard},
    {0x1d0f, 0x1042, "aws", true, kBoardAws, MakeAwsBoard},
    {kXilinxVendor, 0xd308, "alibaba", true, kBoardAlibaba, MakeAlibabaBoard},
    {kSecondCardVendor, kOwnU200Device, "u200", false, kBoardU200, nullptr},
    {kSecondCardVendor, kOwnKcu1500Device, "kcu1500", false, kBoardKcu1500, nullptr},
    {kXilinxVendor, 0x903f, "u200", false, kBoardU200, nullptr},
    {kXilinxVendor, 0x4b27, "kcu1500", false, kBoardKcu1500, nullptr},
    {kXilinxVendor, kU250Device, "u250", false, kBoardU250, nullptr},
    {kSecondCardVendor, kU250FatDevice, "u250-fat", false, kBoardU250Fat, nullptr},
    {0, 0, nullptr, false, 0, nullptr},
};

// The first word that names a row decides the fallback type, so "osprelaxi" (type 3) wins.
const char* const g_supported_platforms = "osprelaxi aws u200";

namespace {

// The scan builds boards in hardware mode.
constexpr int kScanFlags = kInitHardwareMode;

// Returns the first row matching both ids, or nullptr when none does.
const platform_t* FindRow(uint16_t vendor, uint16_t device) {
  for (const platform_t* row = g_platforms; row->vendor != 0; ++row) {
    if (row->vendor == vendor && row->device == device) return row;
  }
  return nullptr;
}

// Returns null when no factory is registered for the type's family.
Board* MakeFamilyBoard(int type, int boardIndex, int flags, void* id) {
  const BoardFactory factory = BoardFamilyFor(static_cast<uint32_t>(type));
  return factory ? factory(boardIndex, flags, id) : nullptr;
}

// stat follows symbolic links; any stat failure counts as "not a directory".
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The whole string must be hex digits, with no "0x" prefix, spaces or line ending, and its value
// must be at most 0xFFFF. "1ffff" fails at its fifth digit. On failure value is left unchanged.
bool ParseHex16(const std::string& digits, uint16_t& value) {
  if (digits.empty()) return false;
  unsigned long v = 0;
  for (const char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = v * 16 + static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(c))
                                                ? c - '0'
                                                : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    if (v > 0xFFFF) return false;
  }
  value = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

namespace platform_internal {

// Words are tried in order against every row, case-insensitively. "foo U200 aws" yields the u200
// type, 6. An empty string or one with no known name ends in veva_fail.
int BoardTypeFromPlatformNames(const std::string& names) {
  std::istringstream words(names);
  std::string word;
  while (words >> word) {
    for (const platform_t* row = g_platforms; row->vendor != 0; ++row) {
      if (infra::StringUtils::Iequals(row->name, word)) return row->type;
    }
  }
  veva_fail(Site::kDetectPlatformText, "Unable to detect platform from '", names, "'");
}

// Splits at the first colon; "abcd:0012" gives vendor 0xabcd and device 0x12. The outputs are
// written only when both halves parse.
bool DecodePciIdLine(const std::string& line, uint16_t& vendor, uint16_t& device) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  uint16_t v = 0, d = 0;
  if (!ParseHex16(line.substr(0, colon), v) || !ParseHex16(line.substr(colon + 1), d)) return false;
  vendor = v;
  device = d;
  return true;
}

}  // namespace platform_internal

// Each factory differs from the others only in the board type it passes, which picks the family.
Board* MakeOsprelBoard(int boardIndex, int flags, void* id) {
  return MakeFamilyBoard(kBoardOsprelAxi, boardIndex, flags, id);
}

Board* MakeAwsBoard(int boardIndex, int flags, void* id) { return MakeFamilyBoard(kBoardAws, boardIndex, flags, id); }

Board* MakeAlibabaBoard(int boardIndex, int flags, void* id) {
  return MakeFamilyBoard(kBoardAlibaba, boardIndex, flags, id);
}

// Returns false when the index has no board info, when the record cannot be read or decoded, or
// when its ids are in no row. Only the last three cases print a message.
bool VEVA_GetBoardInfo(unsigned boardIndex, uint16_t& vendor, uint16_t& device, int& type, std::string& name,
                       std::string& path) {
  (void)VEVA_CheckDriverVersion();
  if (g_legacyDriver.load()) veva_fail(Site::kBoardInfoLegacyDriver, "Invalid call with legacy driver");
  if (g_useXrt.load()) {
    // The runtime path knows a single board, so index 0 is the only valid one.
    if (boardIndex != 0) return false;
    vendor = kXilinxVendor;
    device = kU250Device;
    path.clear();
  } else {
    const PlatformPaths& paths = PlatformPaths::Instance();
    // A missing directory quietly ends the list; VEVA_GetBoardsCountSafe counts boards by probing
    // until this returns false.
    if (!IsDirectory(paths.BoardInfoDir(boardIndex))) return false;
    const std::string file = paths.BoardInfoFile(boardIndex);
    std::ifstream in;
    // Only a regular file is opened, so a directory or a missing file leads to the "Unable to
    // read" message.
    if (IsRegularFile(file)) in.open(file);
    if (!in.is_open()) {
      PrintLine("Unable to read board info at " + file);
      return false;
    }
    std::string ids, devicePath;
    std::getline(in, ids);
    // A missing second line leaves devicePath empty, and path is set to that empty string.
    std::getline(in, devicePath);
    in.close();
    if (!platform_internal::DecodePciIdLine(ids, vendor, device)) {
      PrintLine("Unable to decode PCI ID fields in '" + ids + "'");
      return false;
    }
    path = devicePath;
  }
  const platform_t* row = FindRow(vendor, device);
  if (row == nullptr) {
    char ids[16];
    // "%04x:%04x" takes 9 characters plus the terminator, within 16.
    std::snprintf(ids, sizeof ids, "%04x:%04x", vendor, device);
    PrintLine(std::string("Unable to find board for PCI ") + ids);
    return false;
  }
  type = row->type;
  name = row->name;
  return true;
}

// Each factory receives the number of boards built so far as its index, so indices run from 0
// across all rows. The pci_id_t points into syspath, which lives only for one loop pass, so a
// factory must copy the path during the call.
std::vector<Board*> VEVA_PciScan(int flags) {
  // Owned until handed out, so a failing factory does not leak the boards
  // already built.
  std::vector<std::unique_ptr<Board>> boards;
  const PlatformPaths& paths = PlatformPaths::Instance();
  for (const platform_t* row = g_platforms; row->vendor != 0; ++row) {
    if (row->factory == nullptr) continue;
    for (const system_bridge::PciFunction& f : system_bridge::FindPciFunctions(row->vendor, row->device)) {
      const std::string syspath = paths.PciDeviceDir(f.domain, f.bus, f.slot, f.function);
      pci_id_t id{row->vendor, row->device, syspath.c_str()};
      Board* board = row->factory(static_cast<int>(boards.size()), flags, &id);
      VEVA_CHECK(Site::kPciScanBoard, board);
      boards.emplace_back(board);
    }
  }
  std::vector<Board*> out;
  out.reserve(boards.size());
  // Ownership passes to the caller only after every factory has succeeded.
  for (auto& b : boards) out.push_back(b.release());
  return out;
}

int VEVA_DetectBoardType() {
  if (g_swMode.load()) return kBoardOsprelNwl;
  (void)VEVA_CheckDriverVersion();
  if (g_legacyDriver.load()) {
    std::vector<std::unique_ptr<Board>> boards;
    // The boards are built only to read the first one's type; the unique_ptrs destroy them all on
    // return.
    for (Board* b : VEVA_PciScan(kScanFlags)) boards.emplace_back(b);
    if (boards.empty()) veva_fail(Site::kDetectNoBoard, "No board detected");
    return static_cast<int>(boards.front()->GetType());
  }
  uint16_t vendor = 0, device = 0;
  int type = 0;
  std::string name, path;
  if (VEVA_GetBoardInfo(0, vendor, device, type, name, path)) return type;
  // Reached when board 0 has no usable info record.
  return platform_internal::BoardTypeFromPlatformNames(g_supported_platforms);
}

// 11 means "detect". A u250, whether given or detected, becomes 12 when the runtime's cloud plugin
// file exists. Any other number is returned unchanged.
int VEVA_DetectPlatform(int platform) {
  if (platform == kPlatformDetect) platform = VEVA_DetectBoardType();
  if (platform == kBoardU250) {
    return infra::FileUtils::FileExists(PlatformPaths::Instance().XrtAzurePlugin(), infra::FileUtils::kHostUnknown)
               ? kPlatformU250Azure
               : kBoardU250;
  }
  return platform;
}

}  // namespace veva
