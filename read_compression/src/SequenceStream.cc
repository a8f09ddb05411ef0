/*
 * Writes and reads the block's sequence stream, its read-length stream and its N-flag bit stream.
 * Reads go in groups: appendSequenceGroup writes four flag bytes (perfect, strand, has-N and
 * short-delta, with the first read in the top bit) and then each record's body.
 * decodeSequenceStream walks the same layout and rebuilds the bases from raw codes, or from
 * reference copies with mismatches, clipped ends, strand and N positions. Positions are coded
 * against the previous read's position, and both sides reset it to 0 after a raw read. The two
 * stream decoders read through a bounds-checked cursor and return false on truncated or
 * inconsistent input.
 */
#include "read_compression/src/SequenceStream.h"

#include <cstring>

#include "read_compression/src/far.h"

namespace read_compression {

namespace {

constexpr char kLetters2[] = "ACGT";
constexpr char kLetters4[] = "ACGTN";
constexpr uint8_t kMaxCode4 = 4;

template <typename T>
bool put(buffer_t& b, T v) {
  return b.write(&v, sizeof v);
}

// Bounds-checked reader over a section.
struct Cursor {
  const uint8_t* p;
  uint64_t left;
  // Fails without moving when fewer than n bytes remain; `out` then points into the section
  // itself.
  bool take(uint64_t n, const uint8_t*& out) {
    if (left < n) return false;
    out = p;
    p += n;
    left -= n;
    return true;
  }
  template <typename T>
  bool get(T& v) {
    const uint8_t* q;
    if (!take(sizeof v, q)) return false;
    std::memcpy(&v, q, sizeof v);
    return true;
  }
};

char complementOf(char c) {
  switch (c) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'T': return 'A';
    case 'a': return 't';
    case 'c': return 'g';
    case 'g': return 'c';
    case 't': return 'a';
    default: return c;
  }
}

// Swaps and complements from both ends; for odd n the middle base is complemented once, on the
// pass where i and j meet.
void reverseComplement(char* s, uint64_t n) {
  for (uint64_t i = 0, j = n; i < j;) {
    --j;
    const char a = complementOf(s[i]);
    s[i] = complementOf(s[j]);
    s[j] = a;
    ++i;
  }
}

// A short delta is added to the previous position; otherwise an absolute int32 follows. A negative
// result is rejected.
bool readPosition(Cursor& c, bool shortDelta, int32_t previous, int64_t& position) {
  if (shortDelta) {
    int16_t d;
    if (!c.get(d)) return false;
    position = static_cast<int64_t>(previous) + d;
  } else {
    int32_t p;
    if (!c.get(p)) return false;
    position = p;
  }
  return position >= 0;
}

// Copies `count` reference bases from `position` to `out`.
bool copyReference(const refBin& ref, int64_t position, uint64_t count, char* out, buffer_t& scratch) {
  const uint64_t pos = static_cast<uint64_t>(position);
  // Written as two comparisons so that pos + count cannot overflow.
  if (pos > ref.length() || count > ref.length() - pos) return false;
  if (count == 0) return true;
  uint64_t available = 0;
  const char* w = ref.window(pos, count, scratch, available);
  if (w == nullptr || available < count) return false;
  std::memcpy(out, w, count);
  return true;
}

// Each byte holds the gap from the previous mismatch in its top six bits and the base in its low
// two bits: bytes 0x0D and then 0x08 put C at offset 3 and A at offset 5.
bool applyMismatches(const uint8_t* mm, int m, char* placed, uint64_t placedLength) {
  uint64_t offset = 0;
  for (int i = 0; i < m; ++i) {
    offset += mm[i] >> 2;
    if (offset >= placedLength) return false;
    placed[offset] = kLetters2[mm[i] & 3];
  }
  return true;
}

// Four bases per byte, with the first in the top two bits: 0x1B gives ACGT.
void unpack2bit(const uint8_t* src, uint64_t count, char* out) {
  for (uint64_t i = 0; i < count; ++i) out[i] = kLetters2[(src[i / 4] >> (6 - 2 * (i % 4))) & 3];
}

}  // namespace

bool appendSequenceGroup(compactDNA* const* records, int count, buffer_t& stream, int32_t& previousPosition,
                         uint64_t* shortDeltas) {
  uint8_t flags[4] = {};
  for (int i = 0; i < count; ++i) {
    const compactDNA& r = *records[i];
    flags[0] = static_cast<uint8_t>((flags[0] << 1) | (r.perfect ? 1 : 0));
    flags[1] = static_cast<uint8_t>((flags[1] << 1) | (r.strand ? 1 : 0));
    flags[2] = static_cast<uint8_t>((flags[2] << 1) | (r.hasN ? 1 : 0));
  }
  // Moves the first record's bit to the top bit, where the decoder reads first, and leaves the
  // unused low bits at 0.
  for (int b = 0; b < 3; ++b) flags[b] = static_cast<uint8_t>(flags[b] << (kGroupSize - count));
  if (!stream.write(flags, 3)) return false;
  // Short-delta bits are known only after each position has been compared, so a zero byte is
  // reserved and then patched through this offset.
  const uint64_t byte3At = stream.len_filled;
  if (!put<uint8_t>(stream, 0)) return false;
  for (int i = 0; i < count; ++i) {
    compactDNA& r = *records[i];
    r.shortDelta = 0;
    // A delta within ±kMaxShortDelta is stored as an int16 instead of the int32 position.
    const int64_t diff = static_cast<int64_t>(r.position) - previousPosition;
    if (diff >= -kMaxShortDelta && diff <= kMaxShortDelta) {
      r.shortDelta = 1;
      r.positionDelta = static_cast<int16_t>(diff);
      flags[3] = static_cast<uint8_t>(flags[3] | (0x80 >> i));
      if (shortDeltas != nullptr) ++*shortDeltas;
    }
    auto putPosition = [&] {
      return r.shortDelta ? put<int16_t>(stream, r.positionDelta) : put<int32_t>(stream, r.position);
    };
    bool ok = true;
    switch (r.type) {
      case kTypeRaw:
      case kTypeRaw4:
        ok = put<uint8_t>(stream, r.flag8) && stream.write(r.rawData.buffer, r.rawData.len_filled);
        // Raw reads carry no position, so the next delta is taken from 0; the decoder's position
        // also stays 0 for them.
        previousPosition = 0;
        break;
      case kTypePerfect:
        ok = putPosition();
        previousPosition = r.position;
        break;
      case kTypeMismatches:
        ok = put<uint8_t>(stream, r.flag8) && putPosition() &&
             stream.write(r.packedMM, static_cast<uint64_t>(r.packed_nb_mismatches));
        previousPosition = r.position;
        break;
      default:  // clipped
        ok = put<uint8_t>(stream, r.flag8) && putPosition() &&
             stream.write(r.packedMM, static_cast<uint64_t>(r.packed_nb_mismatches)) && put<uint8_t>(stream, r.len_left) &&
             put<uint8_t>(stream, r.len_right) && stream.write(r.rawData.buffer, r.rawData.len_filled);
        previousPosition = r.position;
        break;
    }
    if (ok && r.hasN && r.type != kTypeRaw4 && r.type != kTypePerfect) {
      ok = put<uint8_t>(stream, r.packed_nb_elem_N);
      for (int e = 0; ok && e < r.packed_nb_elem_N; ++e) ok = put<uint16_t>(stream, r.nList[e]);
    }
    if (!ok) return false;
  }
  stream.buffer[byte3At] = flags[3];
  return true;
}

bool decodeSequenceStream(const buffer_t& stream, const std::vector<uint32_t>& lengths, const refBin& ref,
                          buffer_t& bases, buffer_t& scratch) {
  Cursor c{stream.buffer, stream.len_filled};
  int32_t previous = 0;
  const size_t reads = lengths.size();
  for (size_t first = 0; first < reads; first += kGroupSize) {
    const uint8_t* f;
    if (!c.take(4, f)) return false;
    uint8_t perfectBits = f[0], strandBits = f[1], nBits = f[2], shortBits = f[3];
    const size_t inGroup = std::min<size_t>(kGroupSize, reads - first);
    for (size_t r = first; r < first + inGroup; ++r) {
      const bool perfect = perfectBits & 0x80, forward = strandBits & 0x80, hasN = nBits & 0x80,
                 shortDelta = shortBits & 0x80;
      perfectBits = static_cast<uint8_t>(perfectBits << 1);
      strandBits = static_cast<uint8_t>(strandBits << 1);
      nBits = static_cast<uint8_t>(nBits << 1);
      shortBits = static_cast<uint8_t>(shortBits << 1);
      const uint64_t n = lengths[r];
      if (!bases.request_raw_data_space(n + 1)) return false;  // never a null target, even for n = 0
      // Bases are written past len_filled and are committed only once the read has decoded
      // completely.
      char* out = reinterpret_cast<char*>(bases.buffer + bases.len_filled);
      int64_t position = 0;
      bool raw4 = false;
      if (perfect) {
        if (!readPosition(c, shortDelta, previous, position) || !copyReference(ref, position, n, out, scratch)) return false;
        if (!forward) reverseComplement(out, n);
      } else {
        uint8_t flag;
        if (!c.get(flag)) return false;
        // The top five bits give the mismatch count, at most 31, and the low three bits give the
        // kind, which is tested as raw, raw4, mismatches and then clipped.
        const int m = flag >> 3;
        const uint8_t kind = flag & 7;
        const uint8_t* data;
        if (kind & kKindRaw) {
          if (!c.take((n + 3) / 4, data)) return false;
          unpack2bit(data, n, out);
        } else if (kind & kKindRaw4) {
          raw4 = true;
          if (!c.take((n + 1) / 2, data)) return false;
          for (uint64_t i = 0; i < n; ++i) {
            // Two codes per byte, high nibble first: 0x24 decodes to G and then N.
            const uint8_t code = (data[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0xF;
            if (code > kMaxCode4) return false;
            out[i] = kLetters4[code];
          }
        } else if (kind & kKindMismatches) {
          const uint8_t* mm;
          if (!readPosition(c, shortDelta, previous, position) || !c.take(static_cast<uint64_t>(m), mm) ||
              !copyReference(ref, position, n, out, scratch) || !applyMismatches(mm, m, out, n))
            return false;
          // Mismatches are applied in reference orientation, before a reverse-strand read is
          // reverse complemented.
          if (!forward) reverseComplement(out, n);
        } else {
          const uint8_t* mm;
          uint8_t left, right;
          if (!readPosition(c, shortDelta, previous, position) || !c.take(static_cast<uint64_t>(m), mm) || !c.get(left) ||
              !c.get(right))
            return false;
          // Both ends come from bytes, so together they are at most 510 and fit in `ends`; the
          // middle comes from the reference.
          if (static_cast<uint64_t>(left) + right > n) return false;
          const uint64_t placed = n - left - right;
          if (!c.take((static_cast<uint64_t>(left) + right + 3) / 4, data)) return false;
          char ends[512];
          unpack2bit(data, static_cast<uint64_t>(left) + right, ends);
          std::memcpy(out, ends, left);
          if (!copyReference(ref, position, placed, out + left, scratch) || !applyMismatches(mm, m, out + left, placed))
            return false;
          // Only the reference part is reverse complemented; the clipped ends are stored as they
          // read.
          if (!forward) reverseComplement(out + left, placed);
          std::memcpy(out + left + placed, ends + left, right);
        }
      }
      if (hasN && !perfect && !raw4) {
        uint8_t entries;
        if (!c.get(entries) || entries > kMaxNEntries) return false;
        uint64_t offset = 0;
        for (int e = 0; e < entries; ++e) {
          uint16_t v;
          if (!c.get(v)) return false;
          // Offsets accumulate, and an entry at or above kNListEscape only moves the offset: a gap
          // of kNListEscape + 7 is coded as kNListEscape and then 7, placing one N.
          offset += v;
          if (v < kNListEscape) {
            if (offset >= n) return false;
            out[offset] = 'N';
          }
        }
      }
      bases.len_filled += n;
      previous = static_cast<int32_t>(position);
    }
  }
  return true;
}

bool encodeReadLengths(const std::vector<uint32_t>& lengths, buffer_t& out) {
  const size_t reads = lengths.size();
  for (size_t first = 0; first < reads; first += kGroupSize) {
    const size_t inGroup = std::min<size_t>(kGroupSize, reads - first);
    const uint64_t headerAt = out.len_filled;
    // Reserves the same-length and one-byte masks, which are filled in after the group's lengths.
    if (!put<uint16_t>(out, 0)) return false;
    uint8_t same = 0, oneByte = 0;
    for (size_t i = 0; i < inGroup; ++i) {
      const size_t r = first + i;
      const uint32_t len = lengths[r];
      // The comparison reaches across group boundaries; only the very first read has no
      // predecessor.
      if (r > 0 && len == lengths[r - 1]) {
        same = static_cast<uint8_t>(same | (0x80 >> i));
      } else if (len < 256) {
        oneByte = static_cast<uint8_t>(oneByte | (0x80 >> i));
        if (!put<uint8_t>(out, static_cast<uint8_t>(len))) return false;
      } else {
        // With E for kLengthEscape, the length 2E + 5 is written as E, E and then 5.
        uint32_t rest = len;
        while (rest >= kLengthEscape) {
          if (!put<uint16_t>(out, kLengthEscape)) return false;
          rest -= kLengthEscape;
        }
        if (!put<uint16_t>(out, static_cast<uint16_t>(rest))) return false;
      }
    }
    out.buffer[headerAt] = same;
    out.buffer[headerAt + 1] = oneByte;
  }
  return true;
}

bool decodeReadLengths(const buffer_t& in, uint32_t count, uint32_t maxLength, std::vector<uint32_t>& lengths) {
  lengths.clear();
  Cursor c{in.buffer, in.len_filled};
  uint64_t running = 0;
  for (uint32_t first = 0; first < count; first += kGroupSize) {
    uint8_t same, oneByte;
    if (!c.get(same) || !c.get(oneByte)) return false;
    const uint32_t inGroup = std::min<uint32_t>(kGroupSize, count - first);
    for (uint32_t i = 0; i < inGroup; ++i) {
      const uint8_t bit = static_cast<uint8_t>(0x80 >> i);
      // The running value carries over across groups; a first read flagged this way decodes as 0.
      if (same & bit) {
        // repeats the running value
      } else if (oneByte & bit) {
        uint8_t v;
        if (!c.get(v)) return false;
        running = v;
      } else {
        running = 0;
        for (;;) {
          uint16_t w;
          if (!c.get(w)) return false;
          running += w;
          // Checked inside the loop, so a long run of escape words stops as soon as it passes
          // maxLength.
          if (running > maxLength) return false;
          if (w < kLengthEscape) break;
        }
      }
      if (running > maxLength) return false;
      lengths.push_back(static_cast<uint32_t>(running));
    }
  }
  return true;
}

// Packs one flag per input byte, any nonzero value counting as set, eight to an output byte with
// the first in the top bit, and zero-pads the last byte. On an allocation failure `out` stays
// empty, and pack detects this by its length.
void packFlagBits(const uint8_t* flags, uint64_t count, buffer_t& out) {
  out.reset();
  if (!out.request_raw_data_space((count + 7) / 8)) return;
  for (uint64_t i = 0; i < count; i += 8) {
    uint8_t b = 0;
    for (uint64_t j = 0; j < 8; ++j) b = static_cast<uint8_t>((b << 1) | (i + j < count && flags[i + j] ? 1 : 0));
    out.buffer[out.len_filled++] = b;
  }
}

NFlagStream::NFlagStream() : cctx_(ZSTD_createCCtx()), dctx_(ZSTD_createDCtx()) {}

NFlagStream::~NFlagStream() {
  ZSTD_freeCCtx(cctx_);
  ZSTD_freeDCtx(dctx_);
}

void NFlagStream::reset() {
  flags.reset();
  packed.reset();
  decoded.reset();
}

bool NFlagStream::pack() {
  packFlagBits(flags.buffer, flags.len_filled, decoded);
  if (decoded.len_filled != (flags.len_filled + 7) / 8) return false;
  packed.reset();
  // An empty flag list leaves `packed` empty instead of writing a frame.
  if (decoded.len_filled == 0) return true;
  return decoded.compressZ(packed, kNFlagZstdLevel, cctx_);
}

bool NFlagStream::unpack(buffer_t& section, uint32_t reads) {
  const uint64_t bytes = (static_cast<uint64_t>(reads) + 7) / 8;
  decoded.reset();
  section.len_read = 0;
  bool ok = true;
  if (section.len_filled > 0) {
    // A first byte of BUFFER_COMP_F selects FSE and any other value selects zstd; both expect one
    // bit per read, rounded up to whole bytes.
    ok = section.buffer[0] == BUFFER_COMP_F ? section.unCompressFSE(decoded, bytes) : section.unCompressZ(decoded, dctx_, bytes);
  }
  // An empty section passes only when reads is 0, since in that case bytes is 0.
  if (!ok || decoded.len_filled < bytes) return false;
  flags.reset();
  if (!flags.request_raw_data_space(reads)) return false;
  // Expands the bits back to one 0 or 1 byte per read, reading from the top bit of each byte.
  for (uint32_t i = 0; i < reads; ++i) flags.buffer[i] = (decoded.buffer[i / 8] >> (7 - i % 8)) & 1;
  flags.len_filled = reads;
  return true;
}

}  // namespace read_compression
