// strset: a set of NUL-terminated strings, used to notice a text seen before.
//
// The set stores only the pointers: every string added must stay unchanged
// and alive until the set is freed. Equal texts are equal elements, whatever
// their addresses. Not thread-safe; one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "infra/public/flat_hash.h"

// One element: a caller-owned string, hashed and compared by its text.
struct deep_chptr_hash {
  const char* text;

  bool operator==(const deep_chptr_hash& other) const;

  // h = h ^ (c + 2654435769 + (h << 6) + (h >> 2)) over the bytes, from 0.
  struct Hasher {
    size_t operator()(const deep_chptr_hash& element) const;
  };
};

using strset = infra::flat_hash_set<deep_chptr_hash, deep_chptr_hash::Hasher>;

// A new empty set with room for 2 * n strings; free it with strset_deinit.
[[nodiscard]] strset* strset_init(size_t n);
// 1 when an equal text is in the set already; otherwise stores the pointer
// and returns 0.
[[nodiscard]] int strset_add_or_error(strset* set, const char* text);
// Frees the set (null is allowed); the strings stay with their owners.
void strset_deinit(strset* set);
