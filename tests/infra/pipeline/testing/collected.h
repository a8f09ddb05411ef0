// What a read stage produced, in order: the bytes, and each buffer's size
// and flags. Callback() is the stage's produce callback (it releases each
// buffer); it may run on any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "infra/pipeline/data_processor.h"

namespace pipeline_testing {

struct Collected {
  std::mutex mutex;
  std::string bytes;
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> flags;
  infra::DataProcessor::ProduceCallback Callback() {
    return [this](infra::ByteDataBuffer* b, const infra::job_desc& d) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        bytes.append(reinterpret_cast<const char*>(b->m_data), b->m_size);
        sizes.push_back(b->m_size);
        flags.push_back(d.flags);
      }
      b->Release();
    };
  }
};

}  // namespace pipeline_testing
