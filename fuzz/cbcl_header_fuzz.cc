// CBCL header parser: arbitrary bytes must parse or give a reason, never
// crash; a parsed header must describe its own size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vardex_api/file_io/bcl/formats/quenta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reason;
  quenta_header_t* h = parse_quenta_header_image(data, size, &reason);
  if (h == nullptr) {
    if (reason.empty()) std::abort();
    return 0;
  }
  if (quenta_header_size_on_disk(h) != h->header_size) std::abort();
  for (const tilerec_t& t : h->tilerecs) (void)find_tilerec(h, t.tile_num);
  free_quenta_header(h);
  return 0;
}
