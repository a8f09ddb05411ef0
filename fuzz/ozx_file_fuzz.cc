// Whole compressed read files: any bytes given as a file must decode, fail
// the integrity check or fail the decompression with a message, never crash
// or hang, whatever the damage. Decoded through the library's interface
// with two workers, to caller buffers (interleaved, so one output).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/ozx_fuzz_reference.h"
#include "read_compression/src/APIMirel.h"

namespace {

constexpr int kWorkers = 2;

struct Setup {
  std::string dir;
  std::string input;
  Setup() {
    char tmpl[] = "/tmp/ozx_file_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    input = dir + "/in.fastq.ozx";
    const std::string refbin = ozx_fuzz::writeReference(dir);
    if (refbin.empty()) abort();
    MIREL_setRefName(refbin.c_str());
    if (MIREL_initLib(true, false).error != 0) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  FILE* f = std::fopen(setup.input.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);

  (void)MIREL_getMirelFileInfo(setup.input.c_str());
  MIREL_parameter_t p;
  MIREL_getDefaultParams(&p);
  p.nb_threads = kWorkers;
  p.verbosity = 0;
  p.gzip_level = 0;
  p.interleave_output = 1;
  (void)MIREL_checkFileIntegrity(setup.input.c_str(), &p);

  mirelFile* h = MIREL_openFile(setup.input.c_str(), "r");
  if (h == nullptr) return 0;
  if (MIREL_startDecompressToBuffer(h, &p).error == 0) {
    char buf[65536];
    while (MIREL_read(h, buf, sizeof buf, 1) > 0) {
    }
  }
  (void)MIREL_closeFile(h);
  return 0;
}
