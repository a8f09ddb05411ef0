// Streams per board: a vstream id is board instance x 16 + stream index.
#pragma once

namespace veva {

constexpr int kStreamsPerBoard = 16;

}  // namespace veva
