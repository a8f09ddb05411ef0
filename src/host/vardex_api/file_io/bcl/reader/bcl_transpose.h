// Cycle transposes: turn the cycle rows of one read and one cluster range
// (one byte per cluster per cycle) into a cluster-major matrix: one output
// row per cluster, one column per cycle, output (k, j) = rows[j][k].
//
// transpose_bcl resizes the output to (cycles, clusters) and runs the method
// named by the settings ("new_tiled" by default). Every method but "broken"
// (all zeros) gives the same matrix. The method functions write into an
// output the caller has already sized (rowLength = cycles, rowCount >=
// clusters) and never resize it; each cycle row must hold at least `n` bytes.
//
// An unknown method name is the user's error: the error line
// "unknown BCL transpose method '<name>'" goes to the customer log and
// RunExit(1) is thrown. The functions keep no state: threads may transpose
// disjoint outputs from the same rows at once.
#pragma once

#include <cstdint>
#include <string>

#include "vardex_api/file_io/bcl/tile_input/rect_vector.h"

void transpose_bcl(const uint8_t* const* rows, int32_t c, const std::string& method, rect_vector& out, int32_t n);

// The methods (c cycles, n clusters).
void old_rowwise(const uint8_t* const* rows, int32_t c, rect_vector& out, int32_t n);
void old_columnar(const uint8_t* const* rows, int32_t c, rect_vector& out, int32_t n);
void new_tiled(const uint8_t* const* rows, int32_t c, rect_vector& out, int32_t n);
void new_columnar(const uint8_t* const* rows, int32_t c, rect_vector& out, int32_t n);
void broken(const uint8_t* const* rows, int32_t c, rect_vector& out, int32_t n);

// One output column: dest[i] = rows[i][p] for i < m.
void multiplex_Nx1(const uint8_t* const* rows, int32_t m, int32_t p, uint8_t* dest);
void multiplex_Nx1_unrolled4(const uint8_t* const* rows, int32_t m, int32_t p, uint8_t* dest);
// Writes m zero bytes.
void broken_Nx1(const uint8_t* const* rows, int32_t m, int32_t p, uint8_t* dest);
// One source row spread with a stride: dest[k * stride] = src[k] for k < m.
void multiplex_1xN(const uint8_t* src, int32_t m, uint8_t* dest, int32_t stride);
void multiplex_1xN_unrolled4(const uint8_t* src, int32_t m, uint8_t* dest, int32_t stride);
