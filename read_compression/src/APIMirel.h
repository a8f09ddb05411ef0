// The library's interface to its callers: flat functions with unmangled
// names that work on an opaque per-file handle.
//
// Calling order: MIREL_initLib once (loads the packed reference and the
// k-mer index every handle shares; MIREL_setRefName / MIREL_setIndexName
// before it), then per compressed file MIREL_openFile, exactly one job
// (compress files or caller buffers, decompress to a file or to caller
// buffers, or a query), the streamed data, MIREL_closeFile; at the end
// MIREL_cleanLib. Functions return their outcome by value in
// MIREL_result_t (error 0 or 1, a message of at most 99 characters); the
// library never throws.
//
// Threads: initialisation, the name setters and MIREL_cleanLib run on one
// thread while no job runs. Handles are independent and may run at the
// same time. On one handle the start call and MIREL_closeFile come from the
// same thread; MIREL_writeInputData blocks while the job's input pipe is
// full and MIREL_read while its output pipe is empty, so feeding and
// draining a streamed decompression need two threads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mirelfile_s mirelFile;

typedef struct {
  int32_t nb_threads;         // workers; 0 or less keeps the handle's value
  int32_t verbosity;          // 0: no progress display
  int32_t force;              // decompression to a file may overwrite
  int32_t gzip_level;         // 0 plain, > 0 gzip at that level, < 0 as the input was
  int32_t interleave_output;  // paired file decompressed to one output
  uint8_t verify_blocks;      // decode each written block again
  int32_t single_thread;      // one worker, small reader buffers
  uint64_t block_size;        // capacity of the in-memory pipes
} MIREL_parameter_t;

typedef struct {
  uint64_t uncompressed_size;
  uint64_t compressed_size;
  uint64_t nb_bases;
  uint64_t nb_reads;
  uint64_t sequence_bytes;
  uint64_t quality_bytes;
  uint64_t name_bytes;
  uint64_t content_checksum;
  double elapsed_us;
  char message[100];
  int32_t error;
  uint32_t version_patch;
  uint32_t version_minor;
  uint32_t version_major;
  uint8_t is_paired;
  uint8_t quality_type;
  uint64_t start_time;
  uint64_t nb_blocks;
} MIREL_result_t;

int MIREL_getLibVersion(void);
int MIREL_isMirelFile(const char* path);
void MIREL_setRefName(const char* name);
void MIREL_setIndexName(const char* name);
MIREL_result_t MIREL_initLib(bool decompressOnly, bool unpackReference);
MIREL_result_t MIREL_cleanLib(void);
MIREL_parameter_t* MIREL_getDefaultParams(MIREL_parameter_t* params);

// Modes: "r" read, "w" write a new file, "wf" write (overwriting), "ws"
// write to standard output. Null for an existing file with "w" or an
// unknown mode.
mirelFile* MIREL_openFile(const char* name, const char* mode);
// Closing a handle ends its job. For a decompression into caller buffers
// the result is the job's outcome: its failure (a damaged, cut or foreign
// file), or success when the whole file was decoded or the caller closed
// before the end and nothing had failed by then. A close that comes after
// the job ended by itself (as after MIREL_inputIsInterleaved returned -1)
// is no early close: the job's outcome stands.
MIREL_result_t MIREL_closeFile(mirelFile* file);

MIREL_result_t MIREL_compressFromFile(mirelFile* file, const char* fastq, const MIREL_parameter_t* params);
MIREL_result_t MIREL_compressFromPairedFiles(mirelFile* file, const char* fastq1, const char* fastq2,
                                             const MIREL_parameter_t* params);
MIREL_result_t MIREL_startCompressFromBuffer(mirelFile* file, const MIREL_parameter_t* params);
MIREL_result_t MIREL_startCompressPairedFromBuffer(mirelFile* file, const MIREL_parameter_t* params);
MIREL_result_t MIREL_writeInputData(mirelFile* file, const void* data, size_t size);
MIREL_result_t MIREL_writeInputDataSecondFile(mirelFile* file, const void* data, size_t size);

MIREL_result_t MIREL_decompressToFile(mirelFile* file, const char* output, const MIREL_parameter_t* params);
MIREL_result_t MIREL_startDecompressToBuffer(mirelFile* file, const MIREL_parameter_t* params);
MIREL_result_t MIREL_startDecompressFromBufferToBuffer(mirelFile* file, const MIREL_parameter_t* params);
MIREL_result_t MIREL_DecompressFromBufferToBuffer_endInput(mirelFile* file);
// Returned by MIREL_read once the decompression has failed.
#define MIREL_READ_ERROR ((size_t)-1)
// Bytes of output 1 or 2 (blocking while the job may still produce some);
// 0 at the end of a decompression that succeeded, MIREL_READ_ERROR as soon
// as the job has failed (what was read before is then not the file's
// content; MIREL_closeFile returns the cause).
size_t MIREL_read(mirelFile* file, void* buffer, size_t size, int output);
// Waits for the first block of a decompression into caller buffers: 1 when
// the file holds two read files that are written to outputs 1 and 2, 0 for
// one output, -1 when the job ended or failed before any block was read
// (an empty or foreign file; MIREL_closeFile returns the cause).
int MIREL_inputIsInterleaved(mirelFile* file);

MIREL_result_t MIREL_getMirelFileInfo(const char* path);
uint64_t MIREL_getSizeUncompressed(mirelFile* file);
MIREL_result_t MIREL_getOriginalFilename(mirelFile* file, int* paired, char* name1, size_t length1, char* name2,
                                         size_t length2);
MIREL_result_t MIREL_checkFileIntegrity(const char* path, const MIREL_parameter_t* params);

// Diagnostics on standard error when the environment variable DBG is set
// and not empty.
void debug_log_API(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
