/*
 * Spawns, watches and reaps helper processes and the local servers built on them. ChildProcess
 * starts a program through posix_spawnp. Its output goes either to a log file or, with pipeOut, to
 * a pipe the caller reads lines from, with errors going to the log. It owns the pid and the pipe
 * end, hands both over on move, and Stop sends SIGTERM and then SIGKILL after a grace period.
 * NginxServer and TinyProxy write a config with ports from FreePort and retry until their port
 * answers. FaultServer reads its port from its first line of output.
 */
#include "support/web/web_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

// Children get the test program's environment, including variables changed by the scoped helpers.
extern char** environ;

namespace runfold_test {

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopGraceMs = 2000;
constexpr int kStartAttempts = 5;

// Returns 0 when something accepts on the loopback port and -1 otherwise. The socket is closed
// either way, so this only probes.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  return rc;
}

// Runs a command to completion with its output in the log and ignores the exit status. Callers
// check the files it was meant to make.
void RunQuiet(const std::vector<std::string>& argv, const std::string& logPath) {
  ChildProcess child(argv, logPath);
  child.Wait();
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logPath, bool pipeOut) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (pipeOut) {
    // When the pipe cannot be made, the constructor returns before spawning and the object holds
    // no process.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The write end is CLOEXEC, but its dup2 copy on fd 1 is not, so only fd 1 carries it into the
    // program, while standard error appends to the log.
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Otherwise the log opens on fd 1 and fd 2 becomes a copy of it, so both streams append to one
    // file in order.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Standard input is /dev/null, so a child never waits on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // args points into the argv strings, which outlive the spawn call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The p variant searches PATH for args[0].
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (pipeOut) {
    ::close(fds[1]);
    m_outFd = fds[0];
  }
  // When the spawn fails, no pid is kept, and ReadLine returns empty at once because no writer is
  // left.
  if (rc == 0) m_pid = pid;
}

ChildProcess::~ChildProcess() { Stop(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : m_pid(other.m_pid), m_outFd(other.m_outFd) {
  other.m_pid = -1;
  other.m_outFd = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Any process this object already holds is stopped first, so assigning a new ChildProcess over
    // a running one ends the old one.
    Stop();
    m_pid = other.m_pid;
    m_outFd = other.m_outFd;
    other.m_pid = -1;
    other.m_outFd = -1;
  }
  return *this;
}

std::string ChildProcess::ReadLine() {
  std::string line;
  char c = 0;
  while (m_outFd >= 0 && ::read(m_outFd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int ChildProcess::Wait() {
  int status = 0;
  // Waits with no timeout and forgets the pid either way, so a second Wait returns -1. A child
  // ended by a signal also gives -1.
  const bool waited = m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid;
  m_pid = -1;
  return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ChildProcess::Alive() {
  if (m_pid <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs. An error return also counts as alive,
  // and only a reaped child clears m_pid.
  if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
    m_pid = -1;
    return false;
  }
  return true;
}

void ChildProcess::Stop() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    bool reaped = false;
    // Checks every 20 ms, up to 100 times within the 2000 ms grace, before sending SIGKILL and
    // waiting without a limit.
    for (int waited = 0; waited < kStopGraceMs; waited += 20) {
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!reaped) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
  }
  if (m_outFd >= 0) {
    ::close(m_outFd);
    m_outFd = -1;
  }
}

// Binding to port 0 lets the kernel pick a free port. The socket is closed before returning, so
// the port can be taken again before use. The servers below therefore retry with new ports, and 0
// comes back when binding fails.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Listens but never accepts, so connects complete in the kernel's backlog and no byte is ever read
// or answered.
SilentListener::SilentListener() {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 4) != 0 ||
      ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // On failure m_port keeps its initial value.
    ADD_FAILURE() << "no silent listener";
    return;
  }
  m_port = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  if (m_fd >= 0) ::close(m_fd);
}

FullListener::FullListener() {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A backlog of 0 leaves room for one pending connection: the listener's
  // own takes it, and the kernel drops every later request.
  if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 0) != 0 ||
      ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no full listener";
    return;
  }
  m_port = ntohs(addr.sin_port);
  m_held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // m_held stays open for the object's life so the backlog stays full.
  if (m_held < 0 || ::connect(m_held, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "the full listener's own connection failed";
  }
}

FullListener::~FullListener() {
  if (m_held >= 0) ::close(m_held);
  if (m_fd >= 0) ::close(m_fd);
}

// Probes every 20 ms: a timeout of 10000 allows up to 500 attempts, plus the time each connect
// takes.
bool WaitForPort(int port, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (Connect(port) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Makes a throwaway CA and a server certificate signed by it, valid for two days, all in dir.
// Every openssl run appends to one log, which is shown when the server certificate comes out
// empty.
TestCertificates MakeTestCertificates(const TempDir& dir) {
  TestCertificates c{dir.file("ca.pem"), dir.file("server.pem"), dir.file("server.key")};
  const std::string log = dir.file("openssl.log");
  const std::string caKey = dir.file("ca.key");
  const std::string csr = dir.file("server.csr");
  const std::string ext = dir.file("server.ext");
  // Clients match the host against these subject alternative names, so the certificate lists the
  // loopback address and localhost.
  WriteFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  RunQuiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", c.caCert, "-days",
            "2", "-subj", "/CN=runfold test CA"},
           log);
  RunQuiet({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.serverKey, "-out", csr, "-subj",
            "/CN=127.0.0.1"},
           log);
  RunQuiet({"openssl", "x509", "-req", "-in", csr, "-CA", c.caCert, "-CAkey", caKey, "-CAcreateserial", "-out",
            c.serverCert, "-days", "2", "-extfile", ext},
           log);
  // ReadFile throws when openssl made no file at all, and an empty file records a failure with the
  // log.
  EXPECT_FALSE(ReadFile(c.serverCert).empty()) << ReadFile(log);
  return c;
}

// ---------------------------------------------------------------- nginx

NginxServer::NginxServer(const std::string& root, const TestCertificates* certs) {
  const std::string d = m_dir.path();
  // Up to kStartAttempts tries, each with fresh ports, because a port from FreePort may be taken
  // before nginx binds it. The loop ends once a process is running.
  for (int attempt = 0; attempt < kStartAttempts && !m_process.Running(); ++attempt) {
    m_httpPort = FreePort();
    m_httpsPort = certs != nullptr ? FreePort() : 0;
    std::string conf;
    // Worker processes run as this user, so they can read the test's files.
    if (::geteuid() == 0) conf += "user root;\n";
    // daemon off keeps nginx in the foreground, so m_process is its master process. The pid file,
    // the logs and the temp paths all point into the scratch directory.
    conf += "daemon off;\nmaster_process on;\nworker_processes 1;\npid " + d + "/nginx.pid;\n";
    conf += "error_log " + d + "/error.log;\nevents { worker_connections 64; }\nhttp {\n";
    conf += "  access_log " + d + "/access.log;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += std::string("  ") + t + "_temp_path " + d + "/tmp_" + t + ";\n";
    }
    conf += "  default_type application/octet-stream;\n";
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(m_httpPort) + ";\n";
    if (certs != nullptr) {
      conf += "    listen 127.0.0.1:" + std::to_string(m_httpsPort) + " ssl;\n";
      conf += "    ssl_certificate " + certs->serverCert + ";\n    ssl_certificate_key " + certs->serverKey + ";\n";
    }
    conf += "    root " + root + ";\n  }\n}\n";
    WriteFile(d + "/nginx.conf", conf);
    m_process = ChildProcess({"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}, d + "/out.log");
    // Both ports must accept and the process must still be alive. A port answered by another
    // program while nginx has exited fails the Alive check.
    const bool up = WaitForPort(m_httpPort, kStartTimeoutMs) && (certs == nullptr || WaitForPort(m_httpsPort, kStartTimeoutMs));
    if (!up || !m_process.Alive()) m_process.Stop();
  }
  EXPECT_TRUE(m_process.Running()) << ReadFile(d + "/error.log") << ReadFile(d + "/out.log");
}

NginxServer::~NginxServer() { Stop(); }

void NginxServer::Stop() { m_process.Stop(); }

std::string NginxServer::HttpUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_httpPort) + path;
}

std::string NginxServer::HttpsUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(m_httpsPort) + path;
}

// ---------------------------------------------------------------- fault server

FaultServer::FaultServer(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {runfold_test::PythonInterpreter(), RUNFOLD_FAULT_SERVER};
  argv.insert(argv.end(), options.begin(), options.end());
  m_process = ChildProcess(argv, m_dir.file("server.log"), true);
  // The server prints its port as its first line, and atoi gives 0 when it prints nothing.
  m_port = std::atoi(m_process.ReadLine().c_str());
  EXPECT_GT(m_port, 0) << ReadFile(m_dir.file("server.log"));
}

std::string FaultServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

int FaultServer::Count(const std::string& path) const { return Ask("/count" + path); }

int FaultServer::CountAll() const { return Ask("/count-all"); }

int FaultServer::Ask(const std::string& path) const {
  // Asked with the command-line client, so the count does not depend on the
  // code under test.
  const std::string out = m_dir.file("count.txt");
  RunQuiet({"curl", "-s", "-o", out, Url(path)}, m_dir.file("curl.log"));
  // atoi gives 0 for a body that is not a number.
  return std::atoi(ReadFile(out).c_str());
}

std::string FaultServerBody(size_t size) {
  std::string body(size, '\0');
  // Byte i is (i*7+3) mod 251, so i = 0, 1, 2 give 3, 10, 17. Because 7 and 251 share no factor,
  // the pattern repeats only every 251 bytes.
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + 3) % 251);
  return body;
}

// ---------------------------------------------------------------- tinyproxy

TinyProxy::TinyProxy(const std::string& user, const std::string& password) {
  for (int attempt = 0; attempt < kStartAttempts && !m_process.Running(); ++attempt) {
    m_port = FreePort();
    std::string conf = "Port " + std::to_string(m_port) + "\nListen 127.0.0.1\nTimeout 30\n";
    conf += "LogFile \"" + m_dir.file("tinyproxy.log") + "\"\nLogLevel Info\nMaxClients 16\nAllow 127.0.0.1\n";
    if (::geteuid() == 0) conf += "User root\nGroup root\n";
    // BasicAuth is written only for a non-empty user, so an empty user gives a proxy that asks for
    // no credentials.
    if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
    WriteFile(m_dir.file("tinyproxy.conf"), conf);
    // -d keeps tinyproxy in the foreground, so m_process is the proxy itself and Stop reaches it.
    m_process = ChildProcess({"tinyproxy", "-d", "-c", m_dir.file("tinyproxy.conf")}, m_dir.file("out.log"));
    if (!WaitForPort(m_port, kStartTimeoutMs) || !m_process.Alive()) m_process.Stop();
  }
  EXPECT_TRUE(m_process.Running()) << ReadFile(m_dir.file("out.log"));
}

std::string TinyProxy::Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::string TinyProxy::Log() const { return ReadFile(m_dir.file("tinyproxy.log")); }

}  // namespace runfold_test
