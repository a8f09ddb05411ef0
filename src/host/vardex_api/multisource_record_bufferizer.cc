/*
 * Copies appended bytes into buffers lent by the output function. For the current buffer it keeps
 * a start pointer, a write pointer and the count of free bytes. Every hand-over goes through Send,
 * which passes the filled size and the record count, then either points the write pointer at the
 * newly installed buffer or forgets the buffer.
 */
#include "vardex_api/multisource_record_bufferizer.h"

#include <algorithm>
#include <cstring>
#include <utility>

multisource_record_bufferizer::multisource_record_bufferizer(OutputFunction outputFunction)
    : outputFunction(std::move(outputFunction)) {}

void multisource_record_bufferizer::Send(bool last, bool flag, bool wantNext) {
  const uint64_t filled = bufStart == nullptr ? 0 : static_cast<uint64_t>(bufWrite - bufStart);
  outputFunction(&bufStart, filled, numRecords, last, flag, wantNext, &remaining);
  numRecords = 0;
  if (wantNext) {
    bufWrite = bufStart;
  } else {
    bufStart = nullptr;
    bufWrite = nullptr;
    remaining = 0;
  }
}

void multisource_record_bufferizer::addRecord(const uint8_t* bytes, uint64_t length) {
  // A 5-byte record with 3 bytes free copies 3, sends the full buffer, then copies 2 into the new
  // one. A zero-length record borrows nothing but still counts as a record.
  while (length > 0) {
    if (remaining == 0) Send(/*last=*/false, /*flag=*/false, /*wantNext=*/true);
    const uint64_t n = std::min(remaining, length);
    std::memcpy(bufWrite, bytes, n);
    bufWrite += n;
    remaining -= n;
    bytes += n;
    length -= n;
  }
  ++numRecords;
}

void multisource_record_bufferizer::flush(bool last, bool flag, bool wantNext) { Send(last, flag, wantNext); }

void multisource_record_bufferizer::borrowSpaceIfNeeded() {
  if (remaining == 0) Send(/*last=*/false, /*flag=*/false, /*wantNext=*/true);
}

void multisource_record_bufferizer::DumpHangInfo(std::ostream& os) const {
  os << "    Buffer object:" << std::endl;
  os << "      current write buff start addr: 0x" << static_cast<const void*>(bufStart) << std::endl;
  os << "      current write buff write addr: 0x" << static_cast<const void*>(bufWrite) << std::endl;
  os << "      capacity remaining in buffer: " << remaining << std::endl;
  os << "      num records in buffer: " << numRecords << std::endl;
}
