// Quality decoders of the compressed read format (binned, trimer, raw and
// safemode streams) over arbitrary bytes. Layout of an input: type selector,
// flags, two u16 expected lengths, four levels, a u16 length of the first
// stream, then the first and second streams. Every input decodes or fails;
// a success yields at least the expected lengths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "read_compression/src/QualCompression.h"

using namespace read_compression;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHead = 1 + 1 + 2 + 2 + 4 + 2;
  if (size < kHead) return 0;
  static QualCompression codec(nullptr);
  codec.resetBlock();
  const uint8_t types[3] = {QUAL_BINNED, QUAL_Q40, QUAL_RAW};
  codec.qualType = types[data[0] % 3];
  codec.safemode = data[1] & 1;
  codec.version = (data[1] & 2) ? 20200 : 20600;
  uint16_t q, qn, first;
  std::memcpy(&q, data + 2, 2);
  std::memcpy(&qn, data + 4, 2);
  std::memcpy(codec.levels, data + 6, 4);
  std::memcpy(&first, data + 10, 2);
  codec.expectedQualsLength = q;
  codec.expectedQualsNLength = qn;
  codec.computeQ3LUT();
  const size_t rest = size - kHead;
  const size_t firstLen = first < rest ? first : rest;
  if (!codec.qualStream.write(data + kHead, firstLen)) return 0;
  if (!codec.qualStreamN.write(data + kHead + firstLen, rest - firstLen)) return 0;
  if (codec.unpack() && (codec.quals.len_filled < q || codec.qualsN.len_filled < qn)) std::abort();
  return 0;
}
