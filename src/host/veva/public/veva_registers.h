// The records of the card's register-field database and of its parameter
// descriptions, as the layer keeps them process-wide (VEVA_GetRegistersList,
// VEVA_GetParameterList in veva_state.h).
//
// A VardexRegister is one named configuration field of the image's engines:
// its place in the engines' register space (byte address of its first 32-bit
// word and its number of words), its width, sign, range and fixed-point
// format, and the value words configuration code assigns to it. Each entry
// owns its name and words. Not thread-safe: filled once, read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace veva {

struct VardexRegister {
  std::string m_name;
  uint8_t m_unit = 0;
  uint16_t m_numWords = 0;
  uint32_t m_address = 0;
  uint8_t m_width = 0;
  uint8_t m_signed = 0;
  uint8_t m_hasRange = 0;
  int64_t m_minValue = 0;
  int64_t m_maxValue = 0;
  std::vector<uint32_t> m_values;
  uint16_t m_fixedPoint = 0;
};

// (parameter name, description) pairs in insertion order.
class VardexParameterList {
 public:
  // Copies both texts into a new pair at the end; no duplicate check.
  void Add(const char* name, const char* description) { m_parameters.emplace_back(name, description); }
  std::vector<std::pair<std::string, std::string>> m_parameters;
};

}  // namespace veva
