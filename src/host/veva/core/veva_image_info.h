// What a board's FPGA images are: the flash image files of a board type, the
// version of each kind of image, and how the loaded image's engine clusters
// and DMA streams are laid out. Read-only: the version table, the platform
// table, the AFU names, the board's own image description and the stream
// reservations of the inter-process registry.
//
// The list functions clear the caller's vector first and fill it with text
// lines; a board whose image architecture is 20 or older has no per-engine
// description and gives empty lists. A null board fails the layer's "board"
// check (VEVA_GetBitstreamFiles takes null for every supported platform).
#pragma once

#include <string>
#include <vector>

namespace veva {

class Board;

// Image kinds of VEVA_GetVersionForImage.
enum ImageKind : int {
  kImageKindRnaMapper = 1,
  kImageKindDnaMapper = 2,
  kImageKindHmm = 3,
  kImageKindZip = 4,
  kImageKindDiag = 5,
  kImageKindKpz = 6,
};

// "0x" + the board type's version text of that kind; empty for other kinds.
[[nodiscard]] std::string VEVA_GetVersionForImage(Board* board, int kind);
// Flash image paths under PlatformPaths::BitstreamDir().
void VEVA_GetBitstreamFiles(Board* board, std::vector<std::string>& files);
// Two lines per engine: "  B<b> C<c> E<e>, 0x<version>" and its AFU names.
void VEVA_GetBitstreamClustersInfo(Board* board, std::vector<std::string>& lines);
// Two lines per DMA stream: its routing (and holder) and its AFU names.
void VEVA_GetBitstreamStreamsInfo(Board* board, std::vector<std::string>& lines);
// Both lists on standard output, each pair as one line.
void VEVA_PrintBitstreamInfo(Board* board);

// Who holds a virtual stream: the holder's process id with its program and
// user names, 0 when the stream is free. Until the inter-process registry
// answers it is installed through this seam; with none installed every
// stream reads as free. Returns the previous query.
using StreamReservationQuery = int (*)(int vstream, std::string& name, std::string& user);
StreamReservationQuery SetStreamReservationQuery(StreamReservationQuery query);

}  // namespace veva
