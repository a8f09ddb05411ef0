// Entry points of hardware gzip engines: a block compressor between two
// BufferQueues and a stream decompressor fed by the stream dealer.
//
// No such engine exists on the hosts this program runs on: every init
// returns a null handle and starts nothing, and deinit of a null handle does
// nothing. Callers that ask for hardware engines therefore always fall back
// to software compression and decompression.
#pragma once

#include <cstdint>

class BufferQueue;
struct stream_dealer;

struct GzipperHWBlockcompBufferQueue;
struct GzipHWStreamDecomp;

[[nodiscard]] GzipperHWBlockcompBufferQueue* gz_hw_comp_bq_init(int engines, BufferQueue* input, uint64_t inputSize,
                                                                BufferQueue* output, uint64_t outputSize);
void gz_hw_comp_bq_deinit(GzipperHWBlockcompBufferQueue* handle);

[[nodiscard]] GzipHWStreamDecomp* gz_hw_decomp_init(int engines, stream_dealer& dealer, uint64_t inputSize,
                                                    uint64_t outputSize);
void gz_hw_decomp_deinit(GzipHWStreamDecomp* handle);
