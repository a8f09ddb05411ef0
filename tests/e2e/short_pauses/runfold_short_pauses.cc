// The runfold program whose web and object-store retry pauses last a
// hundredth of their time, through the request layer's sleeper. A run
// against a server that goes away retries every request as often as the
// program does and fails the same way, without waiting out a growing pause
// of up to seconds per attempt (minutes over a run). With
// RUNFOLD_TEST_STALL_SECONDS set, the low-speed window (60 s) lasts that many
// seconds instead, so a run against a server that trickles its bytes gives up
// as the program would, without a minute's wait per request. Everything else
// is the program's own entry, compiled here under another name.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "infra/storage/http_client.h"

#define main RunfoldProgramMain
#include "vardex_api/file_io/bcl/entry/runfold_main.cc"
#undef main

int main(int argc, char** argv) {
  infra::HttpClient::SetSleeper([](int ms) { std::this_thread::sleep_for(std::chrono::microseconds(ms * 10)); });
  if (const char* stall = std::getenv("RUNFOLD_TEST_STALL_SECONDS")) infra::HttpClient::SetStallSeconds(std::atol(stall));
  return RunfoldProgramMain(argc, argv);
}
