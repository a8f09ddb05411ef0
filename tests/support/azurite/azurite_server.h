// The blob storage emulator for the Azure tests, started on 127.0.0.1 on a
// port of its own with a scratch data folder, and stopped (and reaped) when
// the object goes. install.sh beside this file installs it at a pinned
// version (CI runs it; a test whose emulator is missing fails with the
// command to run).
//
// The emulator serves its well-known development account; the tests reach
// it through the storage settings (a private blob endpoint) and the account
// variables, which Use() sets for the running process. Telemetry is off, so
// nothing leaves the machine.
#pragma once

#include <string>

#include "support/test_support.h"
#include "support/web/web_servers.h"

namespace runfold_test {

// The emulator's development account (public, documented test values).
extern const char kDevAccountName[];
extern const char kDevAccountKey[];

class AzuriteServer {
 public:
  AzuriteServer();
  ~AzuriteServer();
  bool Running() { return m_process.Running() && m_process.Alive(); }
  // "http://127.0.0.1:<port>/<account>"
  std::string Endpoint() const;
  // Points the process's Azure settings at the emulator and sets
  // AZ_ACCOUNT_NAME and AZ_ACCOUNT_KEY; the credentials record gets the
  // development account's Shared Key.
  void Use() const;
  // The public form of a blob URL of the development account.
  static std::string Url(const std::string& containerAndBlob);
  void Stop() { m_process.Stop(); }
  int Port() const { return m_port; }

 private:
  TempDir m_dir;
  ChildProcess m_process;
  int m_port = 0;
};

// counting_proxy.py in front of an emulator: counts block uploads (the most
// in flight at once, each held blockDelayMs), commits and ranged reads; the
// failBlock-th block upload (from 1; 0 for none) is answered with 500. With
// holdUntil > 0 each block upload is held further, until that many have been
// in flight at once (at most 30 s): the most in flight then shows a client's
// parallelism even where a busy machine starts its uploads far apart.
class CountingProxy {
 public:
  struct Stats {
    int blocks = 0;
    int maxInFlight = 0;
    int blockLists = 0;
    int ranges = 0;
  };
  CountingProxy(const AzuriteServer& target, int blockDelayMs, int failBlock = 0, int holdUntil = 0);
  // The endpoint to give the Azure settings instead of the emulator's.
  std::string Endpoint() const;
  Stats Read() const;

 private:
  TempDir m_dir;
  ChildProcess m_process;
  int m_port = 0;
};

}  // namespace runfold_test
