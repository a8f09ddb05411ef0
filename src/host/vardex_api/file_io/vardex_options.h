// VardexOptions: the process-wide switches of the file engines' native
// (Linux io_submit) paths. The option reader and the run set-up write them
// once, before any file is opened; the engines read them when an IoFile or
// IoFileReader is made. Atomic so that a test or a late set-up never races.
//
//   linuxnative_asio_output: -1 not decided, 0 off, anything else on
//     (shared-thread direct output through the native write services).
//   linuxnative_asio_input: native reading of input files; the file reader
//     front end refuses to run while it is on.
#pragma once

#include <atomic>

struct VardexOptions {
  static std::atomic<int> linuxnative_asio_output;
  static std::atomic<bool> linuxnative_asio_input;
};
