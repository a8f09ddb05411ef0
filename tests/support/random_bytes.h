// Reproducible pseudo-random file contents for tests (every byte value occurs).
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace runfold_test {

inline std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
  return bytes;
}

}  // namespace runfold_test
