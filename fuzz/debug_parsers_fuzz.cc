// Replay records read back from disk and /proc-style field texts: neither
// may crash; a replay record either parses or raises VardexException, and its
// getters either answer or raise it too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "infra/debug/process_utils.h"
#include "infra/debug/replay_config.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"

namespace {

const std::string& ScratchFile() {
  static const std::string path = [] {
    std::atexit([] { unlink(ScratchFile().c_str()); });
    return "/tmp/debug_parsers_fuzz_" + std::to_string(getpid());
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    SysLogger::SetSinkForTesting([](int, const std::string&) {});
    return true;
  }();
  (void)quiet;
  const std::string path = ScratchFile();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  uint64_t a = 0, b = 0;
  (void)GetProcValues(path, {{"MemFree", &a}, {"VmRSS", &b}});

  ReplayConfig rc;
  try {
    rc.Read(path);
    (void)rc.GetCommandLine();
    (void)rc.GetDockerUser();
    (void)rc.GetDockerVolumeList();
    (void)rc.GetDockerEnvList();
    (void)rc.GetVardexConfig();
    (void)rc.GetInputs();
  } catch (const VardexException&) {
  }
  return 0;
}
