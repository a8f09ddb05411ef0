// The buffer tag: one signed 64-bit word that the gzip writer attaches to
// every buffer it puts into a BufferQueue.
//
//   bits  0-5   queue number            0 .. 63
//   bits  6-27  file handle             0 .. 4194303
//   bits 28-62  buffer sequence number  0 .. 34359738367
//   bit  63     last buffer of the file (the word is then negative)
//
// compose_metadata refuses values outside their field (negative ones too)
// with a fatal assertion, so no value ever aliases another; extraction cannot
// fail.
#pragma once

#include <cstdint>

constexpr int64_t MAX_QUEUENUM = 63;
constexpr int64_t MAX_FILENUM = 4194303;
constexpr int64_t MAX_BUFNUM = 34359738367;

[[nodiscard]] int64_t compose_metadata(int file_handle, int64_t buffer_sequence_number, bool last, int queueNum);
void extract_metadata(int64_t tag, int* file_handle, int64_t* buffer_sequence_number, bool* last, int* queueNum);
