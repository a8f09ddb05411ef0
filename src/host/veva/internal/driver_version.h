// Decoding of the kernel DMA driver's version line.
#pragma once

#include <string>

namespace veva {
namespace state_internal {

// A driver version is three dot-separated decimal numbers at the start of
// its text (anything may follow); "1.4" alone says too little to compare,
// and a number longer than nine digits is no version either. False leaves
// the outputs unchanged.
[[nodiscard]] bool DecodeDriverVersion(const std::string& text, int& major, int& minor, int& patch);

}  // namespace state_internal
}  // namespace veva
