// The number of DMA streams of one board: stream ids of a board are 0 to 15,
// vstream ids are board instance x 16 + stream. Shared by the registry's
// stream records and the packet records' vstream arithmetic.
#pragma once

namespace veva {

constexpr int kStreamsPerBoard = 16;

}  // namespace veva
