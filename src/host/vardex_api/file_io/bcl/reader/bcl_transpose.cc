#include "vardex_api/file_io/bcl/reader/bcl_transpose.h"

#include <emmintrin.h>

#include <cstring>

#include "vardex_api/file_io/bcl/run_records/text_format.h"
#include "vardex_api/run_exit.h"

namespace {

constexpr int32_t kTileCycles = 16;
constexpr int32_t kTileClusters = 128;

inline uint8_t* out_at(const rect_vector& out, int64_t row, int32_t col) {
  return out.data + row * out.rowLength + col;
}

uint32_t load_word(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Four clusters of one cycle row go to four consecutive output rows. The
// word is read in machine order, so byte 0 is cluster k (x86-64 is
// little-endian).
inline void scatter_word(uint32_t w, uint8_t* dst, int64_t stride) {
  dst[0] = static_cast<uint8_t>(w);
  dst[stride] = static_cast<uint8_t>(w >> 8);
  dst[2 * stride] = static_cast<uint8_t>(w >> 16);
  dst[3 * stride] = static_cast<uint8_t>(w >> 24);
}

// Cycles [j0, j1) over clusters [0, k_end), four clusters per word read.
void columnar_words(const uint8_t* const* rows, int32_t j0, int32_t j1, const rect_vector& out, int32_t k_end) {
  const int64_t stride = out.rowLength;
  for (int32_t j = j0; j < j1; ++j) {
    const uint8_t* src = rows[j];
    for (int32_t k = 0; k + 4 <= k_end; k += 4) scatter_word(load_word(src + k), out_at(out, k, j), stride);
  }
}

// 16 cycles x 16 clusters in registers: four rounds of byte/word/dword/qword
// interleaves turn 16 cycle vectors into 16 cluster vectors, each stored as
// 16 consecutive bytes of its output row (columns j .. j + 15).
inline void transpose_16x16(const uint8_t* const* rows, int32_t j, int32_t k, uint8_t* dst, int64_t stride) {
  __m128i a[16];
  for (int i = 0; i < 16; ++i) a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[j + i] + k));
  __m128i b[16];
  for (int i = 0; i < 8; ++i) {
    b[2 * i] = _mm_unpacklo_epi8(a[2 * i], a[2 * i + 1]);
    b[2 * i + 1] = _mm_unpackhi_epi8(a[2 * i], a[2 * i + 1]);
  }
  // b[2i] holds clusters 0-7 of cycles 2i, 2i+1 as 16-bit pairs; b[2i+1] 8-15.
  for (int i = 0; i < 4; ++i) {
    for (int h = 0; h < 2; ++h) {
      a[4 * i + 2 * h] = _mm_unpacklo_epi16(b[4 * i + h], b[4 * i + 2 + h]);
      a[4 * i + 2 * h + 1] = _mm_unpackhi_epi16(b[4 * i + h], b[4 * i + 2 + h]);
    }
  }
  // a[4i + q] holds cycles 4i..4i+3 for clusters 4q..4q+3 as 32-bit groups.
  for (int i = 0; i < 2; ++i) {
    for (int q = 0; q < 4; ++q) {
      const __m128i lo = a[8 * i + q];
      const __m128i hi = a[8 * i + 4 + q];
      b[8 * i + 2 * q] = _mm_unpacklo_epi32(lo, hi);
      b[8 * i + 2 * q + 1] = _mm_unpackhi_epi32(lo, hi);
    }
  }
  // b[8i + p] holds cycles 8i..8i+7 for clusters 2p, 2p+1 as 64-bit groups.
  for (int p = 0; p < 8; ++p) {
    const __m128i r0 = _mm_unpacklo_epi64(b[p], b[8 + p]);
    const __m128i r1 = _mm_unpackhi_epi64(b[p], b[8 + p]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * p) * stride), r0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * p + 1) * stride), r1);
  }
}

}  // namespace

void old_rowwise(const uint8_t* const* rows, int32_t c, rect_vector& out, int32_t n) {
  for (int32_t k = 0; k < n; ++k) {
    uint8_t* dst = out_at(out, k, 0);
    for (int32_t j = 0; j < c; ++j) dst[j] = rows[j][k];
  }
}

void old_columnar(const uint8_t* const* rows, int32_t c, rect_vector& out, int32_t n) {
  for (int32_t j = 0; j < c; ++j) {
    const uint8_t* src = rows[j];
    for (int32_t k = 0; k < n; ++k) *out_at(out, k, j) = src[k];
  }
}

void new_columnar(const uint8_t* const* rows, int32_t c, rect_vector& out, int32_t n) {
  const int32_t words_end = n - n % 4;
  columnar_words(rows, 0, c, out, words_end);
  for (int32_t j = 0; j < c; ++j)
    for (int32_t k = words_end; k < n; ++k) *out_at(out, k, j) = rows[j][k];
}

void new_tiled(const uint8_t* const* rows, int32_t c, rect_vector& out, int32_t n) {
  const int32_t g = c - c % kTileCycles;
  const int32_t b = n - n % kTileClusters;
  const int64_t stride = out.rowLength;
  // Block-major: the 128 output rows of a block (128 x c bytes) stay in the
  // first-level cache while every group of 16 cycles is written into them.
  for (int32_t B = 0; B < b; B += kTileClusters)
    for (int32_t G = 0; G < g; G += kTileCycles)
      for (int32_t k = B; k < B + kTileClusters; k += 16) transpose_16x16(rows, G, k, out_at(out, k, G), stride);
  for (int32_t k = b; k < n; ++k) {
    uint8_t* dst = out_at(out, k, 0);
    for (int32_t j = 0; j < c; ++j) dst[j] = rows[j][k];
  }
  columnar_words(rows, g, c, out, b);
}

void broken(const uint8_t* const*, int32_t c, rect_vector& out, int32_t n) {
  if (c > 0 && n > 0) std::memset(out.data, 0, static_cast<size_t>(c) * static_cast<size_t>(n));
}

void transpose_bcl(const uint8_t* const* rows, int32_t c, const std::string& method, rect_vector& out, int32_t n) {
  using Method = void (*)(const uint8_t* const*, int32_t, rect_vector&, int32_t);
  Method fn = nullptr;
  if (method == "new_tiled")
    fn = new_tiled;
  else if (method == "old_rowwise")
    fn = old_rowwise;
  else if (method == "old_columnar")
    fn = old_columnar;
  else if (method == "new_columnar")
    fn = new_columnar;
  else if (method == "broken")
    fn = broken;
  out.resize(c, n);
  if (fn == nullptr) run_error_exit(bcl_internal::format_text("unknown BCL transpose method '%s'\n", method.c_str()));
  if (c < 1 || n < 1) return;
  fn(rows, c, out, n);
}

void multiplex_Nx1(const uint8_t* const* rows, int32_t m, int32_t p, uint8_t* dest) {
  for (int32_t i = 0; i < m; ++i) dest[i] = rows[i][p];
}

void multiplex_Nx1_unrolled4(const uint8_t* const* rows, int32_t m, int32_t p, uint8_t* dest) {
  int32_t i = 0;
  for (; i + 4 <= m; i += 4) {
    dest[i] = rows[i][p];
    dest[i + 1] = rows[i + 1][p];
    dest[i + 2] = rows[i + 2][p];
    dest[i + 3] = rows[i + 3][p];
  }
  for (; i < m; ++i) dest[i] = rows[i][p];
}

void broken_Nx1(const uint8_t* const*, int32_t m, int32_t, uint8_t* dest) {
  if (m > 0) std::memset(dest, 0, static_cast<size_t>(m));
}

void multiplex_1xN(const uint8_t* src, int32_t m, uint8_t* dest, int32_t stride) {
  if (m <= 0) return;
  if (stride == 1) {
    std::memcpy(dest, src, static_cast<size_t>(m));
    return;
  }
  for (int32_t k = 0; k < m; ++k) dest[static_cast<int64_t>(k) * stride] = src[k];
}

void multiplex_1xN_unrolled4(const uint8_t* src, int32_t m, uint8_t* dest, int32_t stride) {
  const int64_t s = stride;
  int32_t k = 0;
  for (; k + 4 <= m; k += 4) scatter_word(load_word(src + k), dest + k * s, s);
  for (; k < m; ++k) dest[k * s] = src[k];
}
