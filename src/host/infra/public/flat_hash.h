// The flat hash containers of the demultiplexing maps and the statistics.
// One alias, so the implementation behind them can change in one place.
#pragma once

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace infra {

template <typename K, typename V, typename Hash = typename absl::flat_hash_map<K, V>::hasher,
          typename Eq = typename absl::flat_hash_map<K, V, Hash>::key_equal>
using flat_hash_map = absl::flat_hash_map<K, V, Hash, Eq>;

template <typename K, typename Hash = typename absl::flat_hash_set<K>::hasher,
          typename Eq = typename absl::flat_hash_set<K, Hash>::key_equal>
using flat_hash_set = absl::flat_hash_set<K, Hash, Eq>;

}  // namespace infra
