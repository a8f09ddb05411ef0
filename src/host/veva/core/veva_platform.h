// Board detection and the platform table: which accelerator cards a machine
// has and what they are.
//
// g_platforms lists every known card by PCI vendor and device id with its
// platform name, cloud flag, board type and, for the cards the PCI scan
// builds, a factory; a row with vendor 0 ends it. The ids of the platform's
// own cards are placeholders (kOwnCardVendor, kSecondCardVendor and their
// device ids, kept together below): vendor 0xFFFF is what the PCI bus answers
// for an absent function, so no device the kernel lists can carry it.
//
//  - VEVA_GetBoardInfo(n): identity of board index n from the kernel
//    driver's "pciid" file (PlatformPaths::BoardInfoFile), or from the Xilinx
//    runtime when it has devices (then index 0 is a u250).
//  - VEVA_PciScan: builds a board for every PCI device that matches a row
//    with a factory, in table order, then listing order.
//  - VEVA_DetectBoardType: the machine's board type. Without any board
//    information it answers the first supported platform's type, 3
//    ("osprelaxi"): the default platform, which says nothing about whether a
//    card is present.
//  - VEVA_DetectPlatform: a platform number (board types 0 to 10, 11 =
//    detect, 12 = a u250 in an instance with the runtime's cloud plugin).
//
// Every function runs the driver check first where the algorithm asks for it
// and takes no lock; they are called during initialisation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "veva/public/veva_board.h"

namespace veva {

// Board types.
enum BoardType : int {
  kBoardOsprelNwl = 0,
  kBoardIntelMcp = 1,
  kBoardIbmCapi = 2,
  kBoardOsprelAxi = 3,
  kBoardAws = 4,
  kBoardAlibaba = 5,
  kBoardU200 = 6,
  kBoardKcu1500 = 7,
  kBoardNoHw = 8,
  kBoardU250 = 9,
  kBoardU250Fat = 10,
};

// Platform numbers beyond the board types.
constexpr int kPlatformDetect = 11;
constexpr int kPlatformU250Azure = 12;

// Placeholder PCI ids of the platform's own cards (see the file comment).
constexpr uint16_t kOwnCardVendor = 0xFFFF;
constexpr uint16_t kSecondCardVendor = 0xFFFF;
constexpr uint16_t kOsprelNwlDevice = 0xFF00;
constexpr uint16_t kOsprelAxiDevice = 0xFF01;
constexpr uint16_t kOwnAwsDevice = 0xFF02;
constexpr uint16_t kOwnU200Device = 0xFF10;
constexpr uint16_t kOwnKcu1500Device = 0xFF11;
constexpr uint16_t kU250FatDevice = 0xFF12;

// Ids of the cards of other vendors, and what the runtime's first device is.
constexpr uint16_t kXilinxVendor = 0x10ee;
constexpr uint16_t kU250Device = 0x5005;

struct platform_t {
  uint16_t vendor;
  uint16_t device;
  const char* name;
  bool cloud;
  int type;
  BoardFactory factory;
};

// Known cards; the row after the last holds vendor 0.
extern const platform_t g_platforms[];
// Blank-separated platform names, "osprelaxi aws u200".
extern const char* const g_supported_platforms;

// Factories of the table: each builds a board of its family (AXI card, AWS
// instance card, Alibaba instance card) through the factory that family
// registered (RegisterBoardFamily); null when the family is not linked.
Board* MakeOsprelBoard(int boardIndex, int flags, void* id);
Board* MakeAwsBoard(int boardIndex, int flags, void* id);
Board* MakeAlibabaBoard(int boardIndex, int flags, void* id);

[[nodiscard]] bool VEVA_GetBoardInfo(unsigned boardIndex, uint16_t& vendor, uint16_t& device, int& type,
                                     std::string& name, std::string& path);
// The caller owns the boards.
[[nodiscard]] std::vector<Board*> VEVA_PciScan(int flags);
[[nodiscard]] int VEVA_DetectBoardType();
[[nodiscard]] int VEVA_DetectPlatform(int platform);

}  // namespace veva
