// Whole compressed read files: any bytes given as a file must decode, fail
// the integrity check or fail the decompression with a message, never crash
// or hang, whatever the damage. Decoded through the library's interface
// with two workers, to caller buffers (interleaved, so one output).
//
// A decoding that ends as success is checked against the originals: the
// seeds as written decode (at start-up) to known outputs, and an input
// whose trailer claims a seed's content checksum must give exactly that
// seed's output. A file that decodes also passes the integrity check.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "fuzz/ozx_fuzz_reference.h"
#include "read_compression/src/APIMirel.h"

namespace {

constexpr int kWorkers = 2;

MIREL_parameter_t decodeParams() {
  MIREL_parameter_t p;
  MIREL_getDefaultParams(&p);
  p.nb_threads = kWorkers;
  p.verbosity = 0;
  p.gzip_level = 0;
  p.interleave_output = 1;
  return p;
}

// Decodes `path` to caller buffers: true with the output when the job
// succeeded, false when it failed (through MIREL_read or MIREL_closeFile).
bool decodeToBuffer(const std::string& path, std::string* out) {
  mirelFile* h = MIREL_openFile(path.c_str(), "r");
  if (h == nullptr) return false;
  MIREL_parameter_t p = decodeParams();
  bool ok = MIREL_startDecompressToBuffer(h, &p).error == 0;
  if (ok) {
    (void)MIREL_inputIsInterleaved(h);
    char buf[65536];
    for (;;) {
      const size_t n = MIREL_read(h, buf, sizeof buf, 1);
      if (n == MIREL_READ_ERROR) {
        ok = false;
        break;
      }
      if (n == 0) break;
      out->append(buf, n);
    }
  }
  const bool closed = MIREL_closeFile(h).error == 0;
  return ok && closed;
}

struct Setup {
  std::string dir;
  std::string input;
  // Content checksum a seed's trailer claims -> the seed's output.
  std::map<uint64_t, std::string> originals;
  Setup() {
    char tmpl[] = "/tmp/ozx_file_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    input = dir + "/in.fastq.ozx";
    const std::string refbin = ozx_fuzz::writeReference(dir);
    if (refbin.empty()) abort();
    MIREL_setRefName(refbin.c_str());
    if (MIREL_initLib(true, false).error != 0) abort();
    DIR* seeds = opendir(OZX_FILE_SEEDS);
    if (seeds == nullptr) return;
    while (const dirent* e = readdir(seeds)) {
      if (e->d_name[0] == '.') continue;
      const std::string path = std::string(OZX_FILE_SEEDS) + "/" + e->d_name;
      std::string out;
      MIREL_result_t info = MIREL_getMirelFileInfo(path.c_str());
      // A seed as written must decode; it defines what its checksum means.
      if (info.error != 0 || !decodeToBuffer(path, &out)) {
        std::fprintf(stderr, "seed %s does not decode\n", path.c_str());
        abort();
      }
      originals[info.content_checksum] = out;
    }
    closedir(seeds);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  FILE* f = std::fopen(setup.input.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);

  const MIREL_result_t info = MIREL_getMirelFileInfo(setup.input.c_str());
  MIREL_parameter_t p = decodeParams();
  const bool checked = MIREL_checkFileIntegrity(setup.input.c_str(), &p).error == 0;

  std::string out;
  if (!decodeToBuffer(setup.input.c_str(), &out)) return 0;
  // Success: the integrity check agrees, and a claimed original is the output.
  if (!checked) {
    std::fprintf(stderr, "decoded as success but failed the integrity check\n");
    abort();
  }
  if (info.error == 0) {
    const auto original = setup.originals.find(info.content_checksum);
    if (original != setup.originals.end() && original->second != out) {
      std::fprintf(stderr, "decoded as success to data other than the original\n");
      abort();
    }
  }
  return 0;
}
