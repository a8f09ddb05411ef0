/*
 * Packs a file handle, a per-file buffer number, a last flag and a queue number into one 64-bit
 * tag, and unpacks them again, using the field layout declared in the header. compose_metadata
 * checks the range of every field before packing, so the masks never cut a value. extract_metadata
 * only masks and shifts.
 */
#include "vardex_api/multifile_compress_metadata.h"

#include "infra/util/vardex_exception.h"

int64_t compose_metadata(int file_handle, int64_t buffer_sequence_number, bool last, int queueNum) {
  // A negative value would be masked into its field and pass for a valid one.
  VARDEX_ASSERT(file_handle >= 0, "Output file handle must not be negative: ", file_handle);
  VARDEX_ASSERT(file_handle <= (int)MAX_FILENUM, "Number of output files has reached its maximum of ", MAX_FILENUM);
  VARDEX_ASSERT(buffer_sequence_number >= 0, "Output buffer sequence number must not be negative: ",
                buffer_sequence_number);
  VARDEX_ASSERT(buffer_sequence_number <= (int64_t)MAX_BUFNUM,
                "Number of output buffers per file has reached its maximum of ", MAX_BUFNUM,
                ". buffer_sequence_number is ", buffer_sequence_number);
  VARDEX_ASSERT(queueNum >= 0, "Compression queue number must not be negative: ", queueNum);
  VARDEX_ASSERT(queueNum <= (int64_t)MAX_QUEUENUM, "Number of compression threads (thus queues) cannot exceed ",
                MAX_QUEUENUM + 1);
  // Example: handle 5, buffer 2, not last, queue 3 gives 5<<6 = 320, plus 3, plus 2<<28 =
  // 536870912, so 536871235. Extraction takes 3 from the low 6 bits and 5 from bits 6-27.
  const uint64_t word = ((static_cast<uint64_t>(file_handle) & 0x3FFFFFu) << 6) |
                        (static_cast<uint64_t>(queueNum) & 0x3Fu) |
                        ((static_cast<uint64_t>(buffer_sequence_number) << 28) & 0x7FFFFFFFF0000000ull) |
                        (static_cast<uint64_t>(last) << 63);
  return static_cast<int64_t>(word);
}

void extract_metadata(int64_t tag, int* file_handle, int64_t* buffer_sequence_number, bool* last, int* queueNum) {
  const uint64_t word = static_cast<uint64_t>(tag);
  *queueNum = static_cast<int>(word & 0x3Fu);
  *file_handle = static_cast<int>((word >> 6) & 0x3FFFFFu);
  *buffer_sequence_number = static_cast<int64_t>((word >> 28) & 0x7FFFFFFFFull);
  *last = (word >> 63) != 0;
}
