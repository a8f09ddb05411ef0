// multisource_record_bufferizer: packs the bytes appended to one output file
// into fixed-size buffers that its output function supplies and takes away.
//
// The output function receives (pointer to the current buffer's start, bytes
// filled, records in it, last, a flag passed through, want-next, pointer to
// the free space). It sends the current buffer when there is one (or when
// last is set) and, with want-next, installs a new buffer by storing its
// start and size through the two pointers.
//
// addRecord copies a record into the current buffer, asking for a new buffer
// whenever the current one is full; a record larger than the free space is
// split across buffers. Every call counts as one record, also an empty one.
// flush hands over the current buffer (possibly none) with the given flags.
//
// Holds no lock: calls for one bufferizer must not overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>

class multisource_record_bufferizer {
 public:
  // (&bufStart, filled bytes, records, last, flag, want-next, &remaining)
  using OutputFunction = std::function<void(uint8_t**, uint64_t, uint32_t, bool, bool, bool, uint64_t*)>;

  explicit multisource_record_bufferizer(OutputFunction outputFunction);

  void addRecord(const uint8_t* bytes, uint64_t length);
  void flush(bool last, bool flag, bool wantNext);
  void borrowSpaceIfNeeded();
  void DumpHangInfo(std::ostream& os) const;

 private:
  void Send(bool last, bool flag, bool wantNext);

  uint8_t* bufStart = nullptr;
  uint64_t remaining = 0;
  uint8_t* bufWrite = nullptr;
  uint32_t numRecords = 0;
  OutputFunction outputFunction;
};
