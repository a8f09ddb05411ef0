// Feeds arbitrary bytes to the sectioned-CSV sample-sheet reader, with and
// without its checks. Any exception of the reader's own tree is an accepted
// outcome; anything else (a crash, a sanitizer report, another exception
// type escaping) is a finding. A sheet that parses is also queried and
// written back and re-read, which must succeed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <unistd.h>

#include "vardex_api/file_io/bcl/sample_sheet/sample_sheet_reader.h"

namespace io = orbrey::orvum::io;

static void exercise(const std::string& text, bool skip_checks) {
  io::sample_sheet reader;
  try {
    std::istringstream in(text);
    reader.parse_stream(in, skip_checks);
  } catch (const orbrey::orvum::util::base_exception&) {
    return;
  }
  for (const std::string& app : reader.get_applications()) {
    std::vector<std::string> keys, values;
    if (reader.has_settings(app)) reader.get_all_settings(app, keys, values);
    if (reader.has_data(app)) {
      (void)reader.get_all_data(app, true);
      try {
        (void)reader.get_data_column(app, "Sample_ID");
      } catch (const io::invalid_argument&) {
      }
    }
  }
  std::vector<std::string> keys, values;
  reader.get_read_settings(keys, values);

  char path[] = "/tmp/sample_sheet_fuzz_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  close(fd);
  reader.write(path);
  io::sample_sheet again;
  again.parse_file(path, true);  // what we write must read back
  std::remove(path);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  exercise(text, false);
  exercise(text, true);
  return 0;
}
