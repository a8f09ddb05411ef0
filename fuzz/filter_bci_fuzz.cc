// Filter, control and bci images: a filter or control file is accepted only
// with its exact size; bci records never exceed the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vardex_api/file_io/bcl/formats/filter_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string image(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> flags;
  if (parse_filter_image(image, flags) && flags.size() + 12 != size) std::abort();
  std::vector<uint16_t> values;
  if (parse_control_image(image, values) && 2 * values.size() + 12 != size) std::abort();
  std::vector<bci_element_t> bci;
  parse_bci_image(image, bci);
  if (bci.size() != size / 8) std::abort();
  uint32_t tile, n;
  while (!bci.empty()) ConsumeFendraTileInfo(bci, &tile, &n);
  return 0;
}
