// The register blocks of a mapping engine's 1 MiB register space, by unit,
// block and instance, for the boards' cluster register dumps.
//
// MapperRegisterList::Instance() builds the one list on first use (81
// blocks, never changed afterwards, never destroyed) and may then be read
// from any thread. Offsets are relative to the engine's base and stay below
// bit 20, so a dump ORs them into the engine's indirect address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veva {

class MapperRegister {
 public:
  MapperRegister(const std::string& unit, const std::string& block, int32_t instance, uint64_t first, uint64_t last)
      : m_unit(unit), m_block(block), m_instance(instance), m_first(first), m_last(last) {}

  // Inclusive byte range, a whole number of 32-bit words.
  [[nodiscard]] uint64_t NumWords() const { return (m_last - m_first + 1) / 4; }

  std::string m_unit;
  std::string m_block;
  int32_t m_instance;
  uint64_t m_first;
  uint64_t m_last;
};

class MapperRegisterList {
 public:
  [[nodiscard]] static const MapperRegisterList& Instance();
  [[nodiscard]] const std::vector<MapperRegister>& Blocks() const { return m_blocks; }
  // Whether the unit is present several times (its dump titles carry the
  // instance number).
  [[nodiscard]] static bool IsMultiInstance(const std::string& unit);

 private:
  MapperRegisterList();
  std::vector<MapperRegister> m_blocks;
};

}  // namespace veva
