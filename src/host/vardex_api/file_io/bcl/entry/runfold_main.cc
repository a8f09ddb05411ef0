// Entry of the runfold executable: one command line, one conversion run.
#include <malloc.h>

#include <algorithm>
#include <boost/program_options.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/crypto/version.h"
#include "infra/debug/watchdog.h"
#include "infra/util/customer_log.h"
#include "infra/util/string_utils.h"
#include "infra/util/vardex_run_log.h"
#include "vardex_api/file_io/bcl/driver/runfold.h"
#include "vardex_api/file_io/bcl/entry/bcl_options.h"
#include "vardex_api/file_io/bcl/entry/fastq_complete.h"
#include "vardex_api/file_io/bcl/entry/run_watchdog.h"
#include "vardex_api/run_exit.h"

namespace po = boost::program_options;

namespace {

constexpr unsigned kLineLength = 120;
constexpr unsigned kNarrowLineLength = 80;
constexpr unsigned kMinDescriptionLength = 40;

int run_main(int argc, char** argv) {
  VardexRunLog::setLogDir("/var/log/runfold/");
  VardexRunLog::Instance()->enableLogging();

  po::options_description visible("Options", kLineLength, kMinDescriptionLength);
  AddBCLDuplicateUniversalOptions(visible);
  AddBCLUserVisibleOptions_runfold(visible);
  // Parsed, never printed: declares nothing in this program.
  po::options_description internal("Vardex internal config file options, to be set by Orbrey staff",
                                   kNarrowLineLength, kMinDescriptionLength);

  if (argc == 1) {
    Usage(visible);
    return 0;
  }

  std::unique_ptr<BCLOptions> options;
  try {
    po::options_description all(kNarrowLineLength, kMinDescriptionLength);
    all.add(visible).add(internal);
    const po::variables_map vm = ParseRunfoldCommandLine(argc, argv, all);
    BCLOptions_init_runfold_only(vm);
    // Asked for help, the user gets the usage, never a conversion.
    if (SettingExists(vm, "help")) {
      Usage(visible);
      return 1;
    }
    options = BCLOptions_init(vm, true);
  } catch (const RunExit&) {
    throw;
  } catch (const std::exception& e) {
    Usage(visible);
    // The message may echo outside text (a path, a sheet cell).
    std::cerr << "ERROR: " << infra::StringUtils::EscapeControlCharacters(e.what(), true) << "\n\n";
    std::cerr.flush();
    return 1;
  }
  if (!options) {
    Usage(visible);
    return 1;
  }

  const std::string version = getHostVersion(8);
  clog_info("runfold Version %s\n", version.c_str());
  clog_info("Command Line: ");
  for (int i = 1; i < argc; ++i) clog_info_continued("%s ", argv[i]);
  clog_info_continued("\n");

  BCLConversionSettings& settings = *options->settings;
  settings.conversionOnly = true;
  start_run_watchdog();
  int status = 1;
  try {
    status = runfold(settings, *options->flowCell, nullptr);
  } catch (const RunExit& e) {
    status = e.status();  // its message is written already
  } catch (const std::exception& e) {
    // The error must reach Errors.log too, and the run must not look finished.
    clog_error("%s\n", e.what());
    status = 1;
  }
  WatchDog::Instance().Exit();
  // A failed conversion has written its error; it must leave no completion
  // marker and must not end with status 0.
  if (status != 0) {
    customer_logger_deinit();
    return status;
  }
  // A run whose marker cannot be written has not completed.
  if (!bcl_write_fastqcomplete_file("runfold", settings.logsDir, version.c_str())) {
    customer_logger_deinit();
    return 1;
  }
  clog_info("Conversion Complete.\n");
  customer_logger_deinit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Under a batch scheduler, through tee or into a file, standard output is
  // no terminal and would be block-buffered: a job's log would show the
  // console lines only at exit. They are few, so each goes out whole at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Each thread that allocates may get a malloc arena of its own, and each
  // arena reserves 64 MiB of address space (glibc allows eight per core):
  // under a job's virtual-memory limit the reservations, not the memory in
  // use, would end the run. The conversion's buffers come from pools, so a
  // few arenas serve its threads as well.
  const unsigned cores = std::thread::hardware_concurrency();
  (void)mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores, 2u, 8u)));
  try {
    return run_main(argc, argv);
  } catch (const RunExit& e) {
    // The message has been written where the failing step prescribes.
    customer_logger_deinit();
    return e.status();
  }
}
