// Applications in their own processes talk to a running dispatcher whose
// engines are served by the card thread. Registration goes over a unix
// socket, where the dispatcher's side checks the peer's credentials against
// the pid the client wrote into its area.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tests/vardexd/child_process.h"
#include "tests/vardexd/dispatcher_rig.h"
#include "vapi/vapi_connection.h"

namespace vd {
namespace {

constexpr int kJobs = 3;
constexpr uint32_t kBuffers = 4;

std::string JobData(char letter, int job) {
  std::string s;
  for (int i = 0; i < 5000; ++i) s.push_back(char(letter + ((i * 7 + job) % 13)));
  return s;
}

// Connects, says who it is and returns the dispatcher's answer ('1' taken,
// '0' refused), or 0 when the exchange failed.
char Register(const std::string& socketPath, char letter, int& fd) {
  fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  if (write(fd, &letter, 1) != 1) return 0;
  char answer = 0;
  if (read(fd, &answer, 1) != 1) return 0;
  return answer;
}

template <typename Pred>
bool WaitUntil(Pred pred, int budgetMs) {
  for (int waited = 0; waited < budgetMs; ++waited) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// An honest application: three jobs, the last one ending the transmission;
// every result must be its own data, in order.
int Honest(const std::string& area, const std::string& socketPath, char letter) {
  auto client = std::make_unique<ClientAfuIntf>(area);
  if (!client->Error().empty()) return 2;
  int fd = -1;
  if (Register(socketPath, letter, fd) != '1') return 3;
  vapi::Connection conn(std::move(client));
  for (int job = 0; job < kJobs; ++job) {
    const std::string data = JobData(letter, job);
    const bool eot = job == kJobs - 1;
    if (!conn.SendData(data, eot, -1)) return 10 + job;
    std::string out;
    if (eot) {
      if (!conn.ReceiveData(out)) return 20 + job;
    } else {
      bufdesc_t d{};
      do {
        d = bufdesc_t{};
        if (!conn.ReceiveNextBuffer(d)) return 20 + job;
        out.append(reinterpret_cast<const char*>(d.va), d.size);
        if (!conn.ReturnReceiveBuffer(d.bufid)) return 30 + job;
      } while (!(d.flags & kFlagEoj));
    }
    if (out != data) return 40 + job;
  }
  close(fd);
  return 0;
}

// Waits for the go-ahead on the pipe `go`, then runs as an honest application.
int HonestLater(const std::string& area, const std::string& socketPath, char letter, int go) {
  pollfd p{go, POLLIN, 0};
  char c = 0;
  if (poll(&p, 1, 60000) != 1 || read(go, &c, 1) != 1) return 50;
  return Honest(area, socketPath, letter);
}

// Attaches honestly, then claims another process's pid in its area.
int ClaimsAnotherPid(const std::string& area, const std::string& socketPath, pid_t victim) {
  ClientAfuIntf client(area);
  if (!client.Error().empty()) return 2;
  SharedArea raw;
  if (!raw.Open(area, 1000).empty()) return 3;
  StoreWord(raw.Data(), kHdrClientPid, uint32_t(victim));
  int fd = -1;
  return Register(socketPath, 'C', fd) == '0' ? 0 : 4;
}

// Registered honestly, then writes its area by hand: it claims another
// client's index and hands back that client's buffer, and queues a
// descriptor far larger than its buffer, with another client's address.
// Refused, it is told so: its wait for a result ends with a failure.
int Forges(const std::string& area, const std::string& socketPath) {
  auto owned = std::make_unique<ClientAfuIntf>(area);
  ClientAfuIntf& client = *owned;
  if (!client.Error().empty()) return 2;
  int fd = -1;
  if (Register(socketPath, 'D', fd) != '1') return 3;
  SharedArea raw;
  if (!raw.Open(area, 1000).empty()) return 4;
  unsigned char* a = raw.Data();
  const AreaLayout l = LayoutFor(kBuffers, kBuffers);
  const uint16_t own = uint16_t(client.GetClientIndex());
  AreaRing retq(a + l.retq, AreaRing::kQueue, sizeof(bufid_t), kBuffers);
  const bufid_t foreign{uint16_t(own == 0 ? 1 : 0), 1};
  StoreWord(a, kHdrClientIndex, foreign.owner);
  if (retq.TryPut(&foreign) != AreaRing::kOk) return 5;
  if (!WaitUntil([&] { return retq.Count() == 0; }, 20000)) return 6;
  AreaRing txq(a + l.txq, AreaRing::kQueue, sizeof(bufdesc_t), kBuffers);
  bufdesc_t big{};
  big.bufid = bufid_t{own, 0};
  big.size = 0x100000;
  big.pa = test::kPagePa;  // the first client's transmit page
  big.flags = kFlagEoj;
  if (txq.TryPut(&big) != AreaRing::kOk) return 7;
  vapi::Connection conn(std::move(owned));
  std::string out;
  if (conn.ReceiveData(out)) return 8;
  return conn.Error() == "receive buffer failed" ? 0 : 9;
}

// Registered honestly, then makes its transmit queue's mutex read as held
// by a process that never lets go; it is told it is no longer served.
int ForgesALock(const std::string& area, const std::string& socketPath) {
  ClientAfuIntf client(area);
  if (!client.Error().empty()) return 2;
  int fd = -1;
  if (Register(socketPath, 'F', fd) != '1') return 3;
  SharedArea raw;
  if (!raw.Open(area, 1000).empty()) return 4;
  StoreWord(raw.Data(), LayoutFor(kBuffers, kBuffers).txq + 0x10, 1);
  return WaitUntil([&] { return AreaWithdrawn(raw.Data()); }, 30000) ? 0 : 5;
}

// Registered honestly, queues the first buffer of a job and dies holding
// its transmit queue's lock.
int DiesMidExchange(const std::string& area, const std::string& socketPath) {
  ClientAfuIntf client(area);
  if (!client.Error().empty()) return 2;
  int fd = -1;
  if (Register(socketPath, 'G', fd) != '1') return 3;
  bufdesc_t d{};
  if (!client.GetSendBuffer(d, -1)) return 4;
  d.size = 16;
  if (!client.SendBuffer(d)) return 5;
  SharedArea raw;
  if (!raw.Open(area, 1000).empty()) return 6;
  pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(raw.Data() + LayoutFor(kBuffers, kBuffers).txq + 0x10));
  _exit(0);
}

// Stdout captured from construction until Take(). gtest writes its failure
// text to stdout too, so while the capture is open each failure is also
// written to stderr at once, and a capture still open when the test leaves
// early (a failed ASSERT) goes to stderr instead of being dropped.
class StdoutCapture {
 public:
  StdoutCapture() {
    testing::UnitTest::GetInstance()->listeners().Append(m_echo);
    testing::internal::CaptureStdout();
  }
  ~StdoutCapture() { Release(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string Take() {
    StopEcho();
    m_taken = true;
    return testing::internal::GetCapturedStdout();
  }
  // Ends the capture, writing what it holds to stderr; nothing once taken.
  void Release() {
    if (!m_taken) std::fputs(Take().c_str(), stderr);
  }

 private:
  struct Echo : testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult& r) override {
      if (!r.failed()) return;
      std::fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
    }
  };
  void StopEcho() {
    if (m_echo == nullptr) return;
    delete testing::UnitTest::GetInstance()->listeners().Release(m_echo);
    m_echo = nullptr;
  }

  Echo* m_echo = new Echo;
  bool m_taken = false;
};

using EndToEnd = test::DispatcherBench;

TEST_F(EndToEnd, ApplicationsGetTheirOwnResultsForgersAreRefusedAndEnginesServeLaterApplications) {
  const std::string socketPath = (root / "reg.sock").string();
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);

  std::map<char, std::unique_ptr<ClientAfuIntf>> servers;
  servers['A'] = Server(0);
  servers['B'] = Server(1);
  servers['C'] = Server(2);
  servers['D'] = Server(3);
  servers['E'] = Server(4);
  servers['F'] = Server(5);
  servers['G'] = Server(6);
  int go[2];
  ASSERT_EQ(pipe(go), 0);

  StdoutCapture capture;
  // Children first: no thread of this process exists yet.
  std::map<char, pid_t> children;
  for (char letter : {'A', 'B'}) {
    children[letter] = fork();
    if (children[letter] == 0) _exit(Honest(AreaName(letter - 'A'), socketPath, letter));
  }
  children['C'] = fork();
  if (children['C'] == 0) _exit(ClaimsAnotherPid(AreaName(2), socketPath, children['A']));
  children['D'] = fork();
  if (children['D'] == 0) _exit(Forges(AreaName(3), socketPath));
  children['F'] = fork();
  if (children['F'] == 0) _exit(ForgesALock(AreaName(5), socketPath));
  children['G'] = fork();
  if (children['G'] == 0) _exit(DiesMidExchange(AreaName(6), socketPath));
  const pid_t late = fork();
  if (late == 0) _exit(HonestLater(AreaName(4), socketPath, 'E', go[0]));
  close(go[0]);

  std::atomic<bool> cardRuns{true};
  std::thread card([&] {
    while (cardRuns.load()) {
      rig.Step();
      std::this_thread::yield();
    }
  });
  // A failed ASSERT leaves the test here: the card thread still has to end.
  struct CardStop {
    std::atomic<bool>& runs;
    std::thread& thread;
    ~CardStop() {
      runs = false;
      if (thread.joinable()) thread.join();
    }
  } cardStop{cardRuns, card};
  std::vector<std::unique_ptr<EngineIntf>> engines;
  auto dispatcher = std::make_unique<Dispatcher>();
  // A failed ASSERT from here on leaves a dispatcher that ends the process
  // as it is destroyed: the capture is written out before.
  struct ReleaseFirst {
    StdoutCapture& capture;
    ~ReleaseFirst() { capture.Release(); }
  } releaseFirst{capture};
  // One engine per registered client: each binds one as soon as it is served.
  for (unsigned s = 0; s < 5; ++s) {
    engines.push_back(Engine(s));
    ASSERT_TRUE(dispatcher->AddEngine(*engines.back()));
  }
  ASSERT_TRUE(dispatcher->Start());
  dispatcher->WaitForOkSignal();

  std::map<char, bool> taken;
  auto registration = [&] {
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "a client never registered";
    const int fd = accept(listener, nullptr, nullptr);
    char letter = 0;
    ASSERT_EQ(read(fd, &letter, 1), 1);
    ClientAfuIntf& s = *servers.at(letter);
    taken[letter] = s.PeerIsClient(fd) && dispatcher->AddClient(s);
    const char answer = taken[letter] ? '1' : '0';
    ASSERT_EQ(write(fd, &answer, 1), 1);
    close(fd);
  };
  for (int n = 0; n < 6; ++n) registration();
  EXPECT_EQ(taken, (std::map<char, bool>{
                       {'A', true}, {'B', true}, {'C', false}, {'D', true}, {'F', true}, {'G', true}}));
  for (const auto& [letter, pid] : children) EXPECT_EQ(test::WaitForChild(pid, 60000), 0) << letter;

  EXPECT_FALSE(servers['A']->m_faulted.load());
  EXPECT_FALSE(servers['B']->m_faulted.load());
  // The forger sees its descriptor taken just before the dispatcher refuses it.
  EXPECT_TRUE(WaitUntil([&] { return servers['D']->m_faulted.load(); }, 10000));
  // The forger's buffer went back to its own pool, nobody else's: the first
  // client's buffers all come home. The ones posted for its last job are
  // taken back only after that job's end was delivered (the stream restarts
  // first, which takes a while on a busy machine), so they are waited for.
  EXPECT_TRUE(WaitUntil([&] { return !servers['A']->RxInUse(); }, 10000));
  // A client keeping a ring lock, forged or left by its death, is refused;
  // the others were served meanwhile and it can be removed.
  EXPECT_TRUE(WaitUntil([&] { return servers['F']->m_faulted.load(); }, 10000));
  EXPECT_TRUE(WaitUntil([&] { return servers['G']->m_faulted.load(); }, 10000));

  auto remove = [&](char letter) {
    ClientAfuIntf& s = *servers[letter];
    dispatcher->CancelClient(s);
    ASSERT_TRUE(dispatcher->SuspendClient(s)) << letter;
    ASSERT_TRUE(WaitUntil([&] { return dispatcher->SuspendClientDone(s); }, 10000)) << letter;
    ASSERT_TRUE(dispatcher->RemoveClient(s));
    ASSERT_TRUE(WaitUntil([&] { return dispatcher->RemoveClientDone(s); }, 10000)) << letter;
  };
  // A later application takes the place of the first: its index and its
  // engine, the only one left free, and gets exactly its own results.
  const unsigned index = servers['A']->GetClientIndex();
  EngineIntf* const engine = servers['A']->m_txEngine.load();
  ASSERT_NE(engine, nullptr);
  remove('A');
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  registration();
  close(listener);
  EXPECT_TRUE(taken['E']);
  EXPECT_EQ(test::WaitForChild(late, 60000), 0);
  EXPECT_EQ(servers['E']->GetClientIndex(), index);
  EXPECT_EQ(servers['E']->m_txEngine.load(), engine);
  EXPECT_FALSE(servers['E']->m_faulted.load());
  for (char letter : {'B', 'D', 'E', 'F', 'G'}) remove(letter);
  for (auto& e : engines) {
    ASSERT_TRUE(dispatcher->SuspendEngine(*e));
    ASSERT_TRUE(WaitUntil([&] { return dispatcher->SuspendEngineDone(*e); }, 10000));
    ASSERT_TRUE(dispatcher->RemoveEngine(*e));
    ASSERT_TRUE(WaitUntil([&] { return dispatcher->RemoveEngineDone(*e); }, 10000));
  }
  ASSERT_TRUE(dispatcher->Stop());
  dispatcher.reset();  // joins both threads
  engines.clear();
  cardRuns = false;
  card.join();
  const std::string out = capture.Take();
  // What went wrong before this point was written into the capture.
  if (HasFailure()) std::fputs(out.c_str(), stderr);
  EXPECT_NE(out.find("returned buffer"), std::string::npos) << out;
  EXPECT_NE(out.find("it was never lent"), std::string::npos);
  EXPECT_NE(out.find("overflowed with 1048576 bytes"), std::string::npos);
  EXPECT_NE(out.find("refused and no longer served"), std::string::npos);
  EXPECT_NE(out.find("ring lock held past its budget or left by a dead owner"), std::string::npos);
  // The forger's own lines (other processes may write between them).
  EXPECT_NE(out.find("timedwait: Operation canceled\n"), std::string::npos);
  EXPECT_NE(out.find("vapic585: recv failed (eorx 0)\n"), std::string::npos);
}

}  // namespace
}  // namespace vd
