/*
 * Keeps caller-owned strings by pointer in a flat hash set. Both the hash and the equality look at
 * the bytes up to the NUL, so equal texts match wherever they are stored.
 */
#include "vardex_api/file_io/bcl/reports/strset.h"

#include <cstring>

bool deep_chptr_hash::operator==(const deep_chptr_hash& other) const { return std::strcmp(text, other.text) == 0; }

size_t deep_chptr_hash::Hasher::operator()(const deep_chptr_hash& element) const {
  uint64_t h = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(element.text); *c != 0; ++c)
    h ^= *c + 2654435769ULL + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

strset* strset_init(size_t n) {
  auto* set = new strset();
  set->reserve(2 * n);
  return set;
}

// insert reports false when an equal text is already present; the new pointer is then not stored
// and the earlier one stays.
int strset_add_or_error(strset* set, const char* text) { return set->insert(deep_chptr_hash{text}).second ? 0 : 1; }

void strset_deinit(strset* set) { delete set; }
