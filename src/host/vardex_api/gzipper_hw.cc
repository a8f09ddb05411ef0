/*
 * Every init here starts nothing and returns a null handle, and every deinit ignores its handle,
 * null included.
 */
#include "vardex_api/gzipper_hw.h"

GzipperHWBlockcompBufferQueue* gz_hw_comp_bq_init(int, BufferQueue*, uint64_t, BufferQueue*, uint64_t) {
  return nullptr;
}

void gz_hw_comp_bq_deinit(GzipperHWBlockcompBufferQueue*) {}

GzipHWStreamDecomp* gz_hw_decomp_init(int, stream_dealer&, uint64_t, uint64_t) { return nullptr; }

void gz_hw_decomp_deinit(GzipHWStreamDecomp*) {}
