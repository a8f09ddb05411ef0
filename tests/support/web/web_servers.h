// Real web servers for tests, each started on 127.0.0.1 on a port of its own
// and stopped (and reaped) when the object goes:
//
//  - NginxServer: nginx as a foreground process with its own prefix and
//    configuration in a scratch folder, serving a root folder over http and,
//    when given certificates, over https too. It answers ranges with 206.
//  - FaultServer: fault_server.py (Python standard library), whose faults
//    are picked by the request path (see that script).
//  - TinyProxy: a forward proxy that logs every request it passes on,
//    optionally asking for Basic authentication.
//  - TestCertificates: a test CA and a server certificate for 127.0.0.1,
//    made with the openssl command.
//
// nginx and tinyproxy cannot report a port they chose, so a free port is
// picked first and the start is retried on another port if it was taken in
// between. Constructors fail the running test (gtest) when a server does not
// come up.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace runfold_test {

// A child process; killed and reaped on destruction or Stop.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts argv[0] (looked up in PATH) with the given environment additions;
  // its standard output goes to a pipe (ReadLine) when pipeOut, else to
  // logPath.
  ChildProcess(const std::vector<std::string>& argv, const std::string& logPath, bool pipeOut = false);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Running() const { return m_pid > 0; }
  // One line of the child's standard output (without its end); empty at the
  // end of the output.
  std::string ReadLine();
  // True while the child has not exited.
  bool Alive();
  // Waits for the child to exit on its own; its exit status, -1 when it
  // did not exit normally.
  int Wait();
  void Stop();

 private:
  pid_t m_pid = -1;
  int m_outFd = -1;
};

// A port on 127.0.0.1 nobody listens on right now.
int FreePort();
// A listener on 127.0.0.1 that accepts connections (the kernel does) and
// never answers: a server that hangs. Closed when the object goes.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  // "127.0.0.1:<port>"
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(m_port); }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// A listener on 127.0.0.1 whose queue of pending connections is full (the
// listener holds the one place itself and never accepts): a connection to
// it is never established, as with a host that drops the request. Closed
// when the object goes.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  // "127.0.0.1:<port>"
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(m_port); }

 private:
  int m_fd = -1;
  int m_held = -1;
  int m_port = 0;
};

// Waits until something accepts connections on the port.
bool WaitForPort(int port, int timeoutMs);

struct TestCertificates {
  std::string caCert;      // PEM, for the client's CA bundle
  std::string serverCert;  // PEM, for 127.0.0.1 and localhost
  std::string serverKey;
};
TestCertificates MakeTestCertificates(const TempDir& dir);

class NginxServer {
 public:
  // Serves root (which must be readable by the worker processes).
  NginxServer(const std::string& root, const TestCertificates* certs = nullptr);
  ~NginxServer();
  std::string HttpUrl(const std::string& path) const;
  std::string HttpsUrl(const std::string& path) const;
  void Stop();

 private:
  TempDir m_dir;
  ChildProcess m_process;
  int m_httpPort = 0;
  int m_httpsPort = 0;
};

class FaultServer {
 public:
  // Extra options of fault_server.py (--root, --exit-after).
  explicit FaultServer(const std::vector<std::string>& options = {});
  std::string Url(const std::string& path) const;
  // Requests made so far to the path.
  int Count(const std::string& path) const;
  // Requests made so far to any path.
  int CountAll() const;
  void Stop() { m_process.Stop(); }

 private:
  int Ask(const std::string& path) const;
  TempDir m_dir;
  ChildProcess m_process;
  int m_port = 0;
};

class TinyProxy {
 public:
  // With a user, the proxy asks for Basic authentication with that user and
  // password and refuses (407) a request without them.
  explicit TinyProxy(const std::string& user = "", const std::string& password = "");
  std::string Url() const;
  // The proxy's log so far.
  std::string Log() const;

 private:
  TempDir m_dir;
  ChildProcess m_process;
  int m_port = 0;
};

// The test pattern fault_server.py serves: byte i is (i * 7 + 3) mod 251.
std::string FaultServerBody(size_t size);

}  // namespace runfold_test
