// Monitor base, activity and I/O monitors, thread activity monitor, memory
// monitor and system file reader.
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "debug_test_util.h"
#include "infra/debug/activity_monitor.h"
#include "infra/debug/io_activity_monitor.h"
#include "infra/debug/memory_monitor.h"
#include "infra/debug/system_file_reader.h"
#include "infra/debug/thread_activity_monitor.h"
#include "infra/util/vardex_exception.h"

namespace {

using debug_test::SyslogCapture;
using runfold_test::TempDir;
using runfold_test::WriteFile;

// A monitor whose fault is set by the test.
class FakeMonitor : public MonitorBase {
 public:
  // FakeMonitor answers DetectFault from its public fault flag. It sets its reason through
  // SetFaultReason when faulting and counts calls, so a test can see whether it was asked.
  FakeMonitor(uint32_t interval, std::string name, std::string reason)
      : MonitorBase(interval, std::move(name)), m_reason(std::move(reason)) {}
  bool DetectFault(uint32_t) override {
    ++calls;
    if (fault) SetFaultReason(m_reason);
    return fault;
  }
  void DumpHangInfo(std::ostream& os) override { os << "fake " << Name() << "\n"; }
  void SetBytes(int64_t n) { SetSysBytesRead(n); }
  bool fault = false;
  int calls = 0;

 private:
  std::string m_reason;
};

// Interval 0 is awake at every second. Any other interval wakes only at its multiples, including
// second 0.
TEST(MonitorBaseTest, IsAwakeWhenIntervalDividesTheClock) {
  FakeMonitor every(0, "m", "");
  for (uint32_t s : {0u, 1u, 7u, 599u}) EXPECT_TRUE(every.IsAwake(s)) << s;
  FakeMonitor slow(600, "m", "");
  for (uint32_t s : {0u, 600u, 1200u}) EXPECT_TRUE(slow.IsAwake(s)) << s;
  for (uint32_t s : {1u, 300u, 599u, 601u}) EXPECT_FALSE(slow.IsAwake(s)) << s;
}

TEST(MonitorBaseTest, ReadFileIntoBufReadsAtMost2047BytesAndLogsMissingFiles) {
  SyslogCapture log;
  TempDir dir;
  FakeMonitor m(0, "Probe", "");
  WriteFile(dir.file("big"), std::string(3000, 'x'));
  // A 3000-byte file yields 2047 bytes, the most ReadFileIntoBuf reads. A missing file yields -1
  // and logs a warning naming the monitor.
  EXPECT_EQ(m.ReadFileIntoBuf(dir.file("big").c_str()), 2047);
  EXPECT_EQ(m.ReadFileIntoBuf("/nonexistent/file"), -1);
  EXPECT_TRUE(log.Contains("WatchDog Probe WARNING: /nonexistent/file not found"));

  std::ostringstream os;
  // A byte count of -1 is printed as is. DumpHangBase indents each field by its second argument.
  m.SetBytes(-1);
  m.DumpHangBase(os, 2);
  EXPECT_EQ(os.str(), "  name: Probe\n  pollInterval: 0 seconds\n  faultReason: \n  sysBytesRead: -1\n");
}

TEST(ActivityMonitorTest, FaultsOnlyWhenEveryMemberFaultsInTheSameCheck) {
  SyslogCapture log;
  FakeMonitor io(600, "I/O", "No I/O activity detected for 600 seconds");
  FakeMonitor threads(600, "Thread", "No thread activity for 600 seconds");
  ActivityMonitor activity(600);
  // An activity monitor without members never faults.
  EXPECT_FALSE(activity.DetectFault(600)) << "no members never faults";
  activity.Register(&io);
  activity.Register(&threads);

  io.fault = true;
  // One faulting member only logs. Every member is still asked, so threads.calls becomes 1.
  EXPECT_FALSE(activity.DetectFault(600));
  EXPECT_EQ(threads.calls, 1) << "every member is asked";
  EXPECT_TRUE(log.Contains("WatchDog ActivityMonitor: Fault detected in I/O"));

  threads.fault = true;
  // When both members fault in the same check, the reason is a summary line followed by each
  // member's reason, indented, one per line.
  ASSERT_TRUE(activity.DetectFault(600));
  EXPECT_TRUE(log.Contains("WatchDog ActivityMonitor: Faults detected in all activity monitors"));
  EXPECT_EQ(activity.FaultReason(),
            "Hang detected - there has been no system activity for 600 seconds\n"
            "    No I/O activity detected for 600 seconds\n"
            "    No thread activity for 600 seconds\n");

  // io still faults, so a monitor that has it as its only member faults at once.
  ActivityMonitor single(5);
  single.Register(&io);
  EXPECT_TRUE(single.DetectFault(5));
}

TEST(ActivityMonitorTest, SumsMemberByteCountsClampingFailedReadsToZero) {
  FakeMonitor a(0, "a", ""), b(0, "b", "");
  ActivityMonitor activity(1);
  activity.Register(&a);
  activity.Register(&b);
  a.SetBytes(100);
  b.SetBytes(-1);
  // 100 + max(-1, 0) = 100. The call resets the members' counts, so the next sum is 0.
  EXPECT_EQ(activity.GetSysBytesReadAndReset(), 100);
  EXPECT_EQ(activity.GetSysBytesReadAndReset(), 0) << "counts are reset";
}

TEST(IOActivityMonitorTest, DeltasIgnorableBytesAndFaultText) {
  SyslogCapture log;
  TempDir dir;
  const std::string io = dir.file("io");
  // counters writes read and write totals as rchar and wchar lines, followed by an unrelated line.
  auto counters = [&](uint64_t r, uint64_t w) {
    WriteFile(io, "rchar: " + std::to_string(r) + "\nwchar: " + std::to_string(w) + "\nsyscr: 1\n");
  };
  IOActivityMonitor mon(600, io);
  EXPECT_TRUE(log.Contains("Watchdog I/O monitor created"));

  counters(1000, 500);
  // The first check has no earlier totals, so the read delta is the whole 1000 bytes.
  EXPECT_FALSE(mon.DetectFault(600)) << "first check sees the whole counters as activity";
  EXPECT_EQ(mon.GetStat(IOActivityMonitor::kReadDelta), 1000u);

  // Only the watchdog's own reading moved the read counter.
  counters(1100, 500);
  // The 100 new read bytes are declared ignorable. Both deltas are then 0, and the check at 1200
  // faults.
  mon.SetIgnorableBytes(100);
  ASSERT_TRUE(mon.DetectFault(1200));
  EXPECT_EQ(mon.FaultReason(), "No I/O activity detected for 600 seconds");
  EXPECT_TRUE(log.Contains("Watchdog I/O: No I/O activity detected for 600 seconds"));

  counters(1100, 501);
  // One more written byte counts as activity and clears the fault reason.
  EXPECT_FALSE(mon.DetectFault(1800)) << "one written byte is activity";
  EXPECT_EQ(mon.FaultReason(), "");

  // A file with only two items is rejected. The check is skipped with two warnings, and the last
  // statistics keep their values.
  WriteFile(io, "rchar: 5\n");
  EXPECT_FALSE(mon.DetectFault(2400));
  EXPECT_TRUE(log.Contains("WatchDog I/O WARNING: Expected 4 items in " + io + ", got 2"));
  EXPECT_TRUE(log.Contains("WatchDog I/O WARNING: Disabling IO stats this iteration"));
  EXPECT_EQ(mon.GetStat(IOActivityMonitor::kWriteTotal), 501u) << "statistics keep their values";
}

TEST(IOActivityMonitorTest, RealProcessCountersAreRead) {
  // Given only an interval, the monitor reads the test process's real counters, which must show
  // bytes read.
  IOActivityMonitor mon(1);
  uint64_t r = 0, w = 0;
  EXPECT_TRUE(mon.GetIOStats(r, w));
  EXPECT_GT(r, 0u);
  EXPECT_GT(mon.GetSysBytesReadAndReset(), 0);
}

TEST(IOActivityMonitorTest, SizesAndRatesFormatLikeTheStatisticsLine) {
  // WriteSize prints a 7-wide number, a space and a 2-wide unit, using the stream's precision.
  // 1024 MB stays in MB, so GB is chosen only above that, as with 3 GB.
  struct Case {
    uint64_t bytes;
    int precision;
    const char* text;
  } cases[] = {
      {512, 2, "    512  B"},
      {uint64_t{150} << 20, 2, " 150.00 MB"},
      {uint64_t{150} << 20, 0, "    150 MB"},
      {uint64_t{3} << 30, 0, "      3 GB"},
      {uint64_t{1024} << 20, 0, "   1024 MB"},
  };
  for (const auto& c : cases) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(c.precision);
    IOActivityMonitor::WriteSize(os, c.bytes);
    EXPECT_EQ(os.str(), c.text) << c.bytes;
  }

  SyslogCapture log;
  TempDir dir;
  // 157286400 bytes are 150 MB, which the first check takes as both delta and total. Log then
  // writes the read line and the write line as its last two records.
  WriteFile(dir.file("io"), "rchar: 157286400\nwchar: 0\n");
  IOActivityMonitor mon(600, dir.file("io"));
  EXPECT_FALSE(mon.DetectFault(600));
  mon.Log();
  const auto msgs = log.Messages();
  ASSERT_GE(msgs.size(), 3u);
  const std::string& read = msgs[msgs.size() - 2];
  EXPECT_EQ(read.rfind("WatchDog Read  I/O: Avg = ", 0), 0u) << read;
  EXPECT_NE(read.find(" MB/s, Delta =  150.00 MB, Total =     150 MB"), std::string::npos) << read;
  EXPECT_NE(msgs.back().find("WatchDog Write I/O: Avg =    0.00 MB/s, Delta =       0  B, Total =       0  B"),
            std::string::npos)
      << msgs.back();
}

TEST(ThreadActivityMonitorTest, IdsAreReusedLastInFirstOutAndNamed) {
  SyslogCapture log;
  // Creating the monitor logs its four settings, and the first registration switches it to ACTIVE.
  ThreadActivityMonitor mon(600, 600, 16, true);
  EXPECT_TRUE(
      log.Contains("Watchdog Thread monitor created - activeTimeout=600 idleTimeout=600 maxWatched=16 verboseLogging=1"));
  EXPECT_EQ(mon.Register("a", 0, true), 0u);
  EXPECT_EQ(mon.Register("b", 0, true), 1u);
  // A registration with an empty name is logged under "Thread<id>".
  EXPECT_EQ(mon.Register("", 0x1234, false), 2u);
  EXPECT_TRUE(log.Contains("WatchDog Thread: State changed to ACTIVE (interval=600)"));
  EXPECT_TRUE(log.Contains("WatchDog Thread: Registered Thread2 (wid=2, m_numActive=3, nextID=3)"));
  mon.Deregister(1);
  EXPECT_TRUE(log.Contains("WatchDog Thread: Deregistered b (wid=1, m_numActive=3, nextID=3)"));
  mon.Deregister(2);
  // Freed ids come back last in, first out. Id 2 was freed after 1, so c gets 2 and d gets 1,
  // while e takes the next new id, 3.
  EXPECT_EQ(mon.Register("c", 0, true), 2u);
  EXPECT_EQ(mon.Register("d", 0, true), 1u);
  EXPECT_EQ(mon.Register("e", 0, true), 3u);

  // A second deregistration only logs.
  mon.Deregister(3);
  // A second Deregister of the same id only logs and leaves the active count unchanged.
  const int32_t active = mon.NumActive();
  mon.Deregister(3);
  EXPECT_EQ(mon.NumActive(), active);
  EXPECT_TRUE(log.Contains("WatchDog: e (wid=3) already deregistered"));

  std::ostringstream os;
  // The report lists each id with its registration and check-in state. A deregistered id shows NO
  // and N/A.
  mon.DumpHangInfo(os);
  const std::string dump = os.str();
  EXPECT_NE(dump.find("          ID  Registered   Checkin   Name                     Pthread ID\n"), std::string::npos);
  EXPECT_NE(dump.find("          3       NO         N/A     e                        0x"), std::string::npos) << dump;
  EXPECT_NE(dump.find("          2       YES        YES     c                        0x"), std::string::npos) << dump;
  EXPECT_NE(dump.find("        max threads that may register: 16\n"), std::string::npos);
}

TEST(ThreadActivityMonitorTest, DeregisteringAnIdNeverHandedOutIsAnAssertion) {
  ThreadActivityMonitor mon(600, 600, 16, false);
  EXPECT_EQ(mon.Register("a", 0, true), 0u);
  try {
    // Only id 0 was handed out, so deregistering id 1 fails the check against the next id.
    mon.Deregister(1);
    FAIL() << "no assertion";
  } catch (const Assertion& e) {
    EXPECT_STREQ(e.what(),
                 "Assertion failed in src/host/infra/debug/thread_activity_monitor line 132 -- m_nextID > id -- "
                 "Cannot Deregister WatchDogID 1 -- not running");
  }
}

TEST(ThreadActivityMonitorTest, RegistrationPastTheLimitThrowsWithTheConfigurationHint) {
  // With a limit of 0 the first registration throws, and the message tells how to raise
  // watchdog-max-threads.
  ThreadActivityMonitor none(600, 600, 0, false);
  try {
    (void)none.Register("worker", 0, true);
    FAIL() << "no exception";
  } catch (const ThreadActivityMonitorException& e) {
    EXPECT_STREQ(e.what(),
                 "Exception thrown in src/host/infra/debug/thread_activity_monitor line 84 -- "
                 "WatchDog: Could not register worker\n"
                 "The VARDEX hang detection service is configured to monitor up to 0 threads, which has been exceeded\n"
                 "Please add the following to the \"Host Software Configuration\"section of your VARDEX "
                 "configuration file to support more threads:\n"
                 "\twatchdog-max-threads = 0\n\n");
  }
  ThreadActivityMonitor two(600, 600, 2, false);
  (void)two.Register("a", 0, true);
  (void)two.Register("b", 0, true);
  // The failed third registration still moved the next id to 3, yet the scan and the report touch
  // only ids 0 and 1.
  EXPECT_THROW((void)two.Register("c", 0, true), ThreadActivityMonitorException);
  // Scans stay inside the table although the next id passed the limit.
  EXPECT_FALSE(two.DetectFault(600));
  std::ostringstream os;
  two.DumpHangInfo(os);
  EXPECT_NE(os.str().find("          1       YES"), std::string::npos) << os.str();
  EXPECT_EQ(os.str().find("          2       "), std::string::npos) << os.str();
  EXPECT_EQ(two.NextID(), 3u);
}

TEST(ThreadActivityMonitorTest, StatesAndFaults) {
  SyslogCapture log;
  ThreadActivityMonitor mon(600, 600, 8, false);
  // The monitor starts IDLE, and the check right after a state change returns false.
  EXPECT_FALSE(mon.DetectFault(600)) << "first check after a state change";
  EXPECT_TRUE(log.Contains("WatchDog Thread: State change detected -- current state is IDLE"));
  // 601 is not a multiple of the 600-second interval, so no fault is reported.
  EXPECT_FALSE(mon.DetectFault(601)) << "not at a multiple of the interval";
  // At 1200 the IDLE state has lasted a full interval with no registrations, so the check faults.
  ASSERT_TRUE(mon.DetectFault(1200));
  EXPECT_EQ(mon.FaultReason(), "No thread registrations for 600 seconds");
  mon.Log();
  EXPECT_TRUE(log.Contains("WatchDog Thread: state is IDLE"));

  const uint32_t a = mon.Register("a", 0, true);
  const uint32_t b = mon.Register("b", 0, true);
  // Registering switches to ACTIVE. That check is a state change and clears heartbeats, so a's
  // heartbeat reads 0 afterwards.
  EXPECT_FALSE(mon.DetectFault(1800)) << "state change, and registration counts as activity";
  EXPECT_EQ(mon.Heartbeat(a), 0) << "the scan clears heartbeats";
  mon.Checkin(a);
  EXPECT_TRUE(mon.IsAlive(a));
  // One checked-in thread out of two registered is enough activity.
  EXPECT_FALSE(mon.DetectFault(2400)) << "one check-in is enough";
  mon.Log();
  EXPECT_TRUE(log.Contains("WatchDog Thread: 2 threads registered, 1 did not checkin"));
  // With no check-in since the last scan, the next check faults.
  ASSERT_TRUE(mon.DetectFault(3000));
  EXPECT_EQ(mon.FaultReason(), "No thread activity for 600 seconds");
  EXPECT_TRUE(log.Contains("WatchDog Thread: No thread activity for 600 seconds"));

  const uint32_t c = mon.Register("late", 0, true);
  EXPECT_FALSE(mon.DetectFault(3600)) << "a fresh registration is activity";
  (void)c;

  mon.Deregister(a);
  mon.Deregister(b);
  // Deregistering the last thread switches back to IDLE. The first IDLE check is a state change,
  // and the next one faults because nothing is registered.
  mon.Deregister(c);
  EXPECT_TRUE(log.Contains("WatchDog Thread: State changed to IDLE (interval=600)"));
  EXPECT_FALSE(mon.DetectFault(4200));
  EXPECT_TRUE(log.Contains("WatchDog Thread: State change detected -- current state is IDLE"));
  EXPECT_TRUE(mon.DetectFault(4800)) << "no registrations, although ids were handed out before";
}

TEST(ThreadActivityMonitorTest, TableForMillionsOfIdsGrowsOnlyAsIdsAreHandedOut) {
  // 8388608 ids are allowed, but table space comes in chunks of 4096 as ids are handed out, so
  // 5000 ids take two chunks, 8192 slots.
  ThreadActivityMonitor mon(600, 600, 8388608, false);
  EXPECT_EQ(mon.AllocatedIds(), 0u);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back(mon.Register("w", 0, false));
  EXPECT_EQ(mon.AllocatedIds(), 8192u) << "two chunks of 4096 ids";
  mon.Checkin(4999);
  EXPECT_TRUE(mon.IsAlive(4999));
  mon.Checkin(8388607);  // within the limit but without table space: ignored
  // Id 8388607 lies in a chunk that was never allocated, so its check-in is dropped and Heartbeat
  // returns 0xFF for it.
  EXPECT_EQ(mon.Heartbeat(8388607), 0xFF);
  mon.Checkin(9000000);  // beyond the limit: ignored
}

TEST(ThreadActivityMonitorTest, ConcurrentCheckinsRegistrationsAndScans) {
  // Every idle scan logs its fault: the records are counted here instead of
  // going to the host's log, whose console fallback is slow and shared by
  // every process, so that this loop would flood it.
  std::atomic<int> records{0};
  SysLogger::SetSinkForTesting([&](int, const std::string&) { records.fetch_add(1); });
  // Intervals of 1 make every scan a real check while the four workers register, check in and
  // deregister.
  ThreadActivityMonitor mon(1, 1, 100000, false);
  std::atomic<bool> stop{false};
  std::atomic<int> scans{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      // The workers start once scans run, so the two overlap.
      while (scans.load() == 0) std::this_thread::yield();
      for (int round = 0; round < 200; ++round) {
        const uint32_t id = mon.Register("", 0, false);
        for (int i = 0; i < 50; ++i) mon.Checkin(id);
        mon.Deregister(id);
      }
    });
  }
  std::thread scanner([&] {
    uint32_t s = 0;
    std::ostringstream sink;
    while (!stop.load()) {
      (void)mon.DetectFault(++s);
      mon.DumpHangInfo(sink);
      sink.str("");
      scans.fetch_add(1);
      // Gives the workers the cores between scans, as the watchdog's pauses do.
      std::this_thread::yield();
    }
  });
  for (auto& w : workers) w.join();
  stop.store(true);
  scanner.join();
  SysLogger::SetSinkForTesting(nullptr);
  EXPECT_EQ(mon.NumActive(), 0);
  // Each worker holds at most one id at a time and freed ids are reused, so no more than four ids
  // are ever handed out.
  EXPECT_LE(mon.NextID(), 4u) << "freed ids are reused";
  EXPECT_GT(records.load(), 0) << "the scans' records went to the sink";
}

// A stream that stops inside the thread table (at the first line naming a
// thread id) until released.
class StallingTableBuf : public std::stringbuf {
 public:
  void WaitUntilStalled() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_stalled; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_cv.notify_all();
  }

 protected:
  // sync runs when the stream flushes. The first flush whose buffer holds "0x", a thread id in the
  // table, signals the stall and blocks until Release.
  int sync() override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_stalled && str().find("0x") != std::string::npos) {
      m_stalled = true;
      m_cv.notify_all();
      m_cv.wait(lock, [&] { return m_released; });
    }
    return 0;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stalled = false;
  bool m_released = false;
};

// While the report is blocked in the middle of the thread table, a registration from another
// thread must still complete. The test fails if the report holds registrations back while it
// writes.
TEST(ThreadActivityMonitorTest, HangReportOnASlowStreamDoesNotHoldUpRegistrations) {
  SyslogCapture log;
  ThreadActivityMonitor mon(1, 1, 16, false);
  const uint32_t first = mon.Register("first", 0, false);
  StallingTableBuf buf;
  std::ostream os(&buf);
  std::thread reporter([&] { mon.DumpHangInfo(os); });
  buf.WaitUntilStalled();
  auto second = std::async(std::launch::async, [&] { return mon.Register("second", 0, false); });
  // Only a failure waits the full time: the registration is otherwise
  // immediate.
  const bool registered = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Release comes before the result is checked, so the reporter can finish and be joined even if
  // the registration hung.
  buf.Release();
  reporter.join();
  EXPECT_TRUE(registered) << "registration waited for the report's output";
  // The second registration must get a different id from the first, which is still registered.
  EXPECT_NE(second.get(), first);
  EXPECT_NE(buf.str().find("first"), std::string::npos);
}

class MemoryMonitorTest : public ::testing::Test {
 protected:
  // WriteMem writes a meminfo file of 16000000 kB total with the given free, buffer and cached
  // sizes, and a status file with the given VmRSS. Passing withBuffers false drops the Buffers
  // line.
  void WriteMem(uint64_t memFreeKB, uint64_t buffersKB, uint64_t cachedKB, uint64_t rssKB,
                bool withBuffers = true) {
    std::string info = "MemTotal:       16000000 kB\nMemFree:        " + std::to_string(memFreeKB) + " kB\n";
    if (withBuffers) info += "Buffers:        " + std::to_string(buffersKB) + " kB\n";
    info += "Cached:         " + std::to_string(cachedKB) + " kB\nSwapCached:     7 kB\n";
    WriteFile(dir.file("meminfo"), info);
    WriteFile(dir.file("status"), "Name:\tx\nVmPeak:\t 99 kB\nVmRSS:\t    " + std::to_string(rssKB) + " kB\n");
  }
  std::unique_ptr<MemoryMonitor> Make(uint64_t thresh, uint64_t limit) {
    return std::make_unique<MemoryMonitor>(1, thresh, limit, true, dir.file("meminfo"), dir.file("status"));
  }
  TempDir dir;
};

TEST_F(MemoryMonitorTest, LowFreeMemoryFaultsBelowTheThresholdOnly) {
  SyslogCapture log;
  // 2 GiB = 2097152 kB of free memory exactly at the threshold.
  WriteMem(2097152 - 3000, 1000, 2000, 500);
  auto mon = Make(uint64_t{2} << 30, std::numeric_limits<uint64_t>::max());
  // The 2 << 30 byte threshold logs as 2048 MB and the uint64 maximum as 17592186044415 MB. Used
  // memory is 16000000 - 2097152 = 13902848 kB, which is 13577 MB.
  EXPECT_TRUE(log.Contains("WatchDog Memory: monitor created - freeMemThreshBytes=2048 MB, maxMemThreshBytes=17592186044415 MB"));
  EXPECT_TRUE(log.Contains("WatchDog Memory: Used(System) = 13577 MB, Free(System) = 2048 MB, MaxUsed(Vardex RSS) = 0 MB"));
  EXPECT_FALSE(mon->DetectFault(1));
  // One kB less gives 2097151 kB, which rounds down to 2047 MB, below 2048, so the check faults.
  WriteMem(2097152 - 3001, 1000, 2000, 500);
  ASSERT_TRUE(mon->DetectFault(2));
  EXPECT_EQ(mon->FaultReason(),
            "Available free system memory (2047 MB) is below minimum threshold (2048 MB) required by VARDEX");
  EXPECT_TRUE(log.Contains("WatchDog Memory: " + mon->FaultReason()));

  // 2047 kB with no buffers or cache rounds down to 1 MB.
  WriteMem(2047, 0, 0, 500);
  EXPECT_TRUE(mon->DetectFault(3));
  EXPECT_EQ(mon->FaultReason().find("Available free system memory (1 MB)"), 0u);
}

TEST_F(MemoryMonitorTest, PeakResidentSizeAboveTheLimitKeepsFaulting) {
  // A VmRSS of 300 * 1024 kB is 300 MB, above the limit of 200 << 20 bytes, which is 200 MB.
  WriteMem(4000000, 0, 0, 300 * 1024);
  auto mon = Make(0, uint64_t{200} << 20);
  ASSERT_TRUE(mon->DetectFault(1));
  EXPECT_EQ(mon->FaultReason(),
            "Maximum used virtual memory (300 MB) is above maximum VM threshold (200 MB) assigned to VARDEX");
  // The peak is kept, so a later 1 MB reading still faults and MaxUsedMemKB stays at 300 MB.
  WriteMem(4000000, 0, 0, 1024);
  EXPECT_TRUE(mon->DetectFault(2)) << "the peak never goes down";
  EXPECT_EQ(mon->MaxUsedMemKB(), 300u * 1024);
}

TEST_F(MemoryMonitorTest, IncompleteMeminfoDisablesTheCheckAndKeepsLastFigures) {
  SyslogCapture log;
  WriteMem(3000000, 100, 200, 10);
  // A threshold of 1 << 40 bytes makes the first complete reading fault. Free memory is then
  // 3000000 + 100 + 200 = 3000300 kB.
  auto mon = Make(uint64_t{1} << 40, std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(mon->DetectFault(1));
  // Without the Buffers line the reading is rejected. The check returns false, and the first
  // check's figures remain, as the report shows.
  WriteMem(1, 1, 1, 10, /*withBuffers=*/false);
  EXPECT_FALSE(mon->DetectFault(2));
  EXPECT_TRUE(log.Contains("WatchDog Memory WARNING: Monitor disabled this iteration"));
  EXPECT_EQ(mon->FreeMemKB(), 3000300u);
  std::ostringstream os;
  mon->DumpHangInfo(os);
  EXPECT_NE(os.str().find("      freeMemKB: 3000300\n"), std::string::npos) << os.str();
  EXPECT_NE(os.str().find("        BUFFERS: 100\n"), std::string::npos);
}

TEST_F(MemoryMonitorTest, MissingStatusFileIsAnAssertion) {
  WriteMem(1, 1, 1, 1);
  try {
    // Construction checks that the status file exists and throws an Assertion when it does not.
    MemoryMonitor m(1, 0, 0, false, dir.file("meminfo"), dir.file("nope"));
    FAIL();
  } catch (const Assertion& e) {
    EXPECT_STREQ(e.what(),
                 "Assertion failed in src/host/infra/debug/memory_monitor line 36 -- "
                 "infra::FileUtils::FileExists(m_procStatusFile) -- ");
  }
}

TEST_F(MemoryMonitorTest, DumpDiagnosticsAfterACleanCheckDoesNothing) {
  SyslogCapture log;
  WriteMem(4000000, 0, 0, 1);
  auto mon = Make(0, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(mon->DetectFault(1));
  // After a check without a fault, DumpDiagnostics logs no process dump.
  mon->DumpDiagnostics();
  EXPECT_EQ(log.CountContaining("process dump"), 0);
}

TEST(SystemFileReaderTest, ReadsTheStartOfAFileOrNothing) {
  TempDir dir;
  WriteFile(dir.file("long"), std::string(2047, 'a') + "tail");
  SystemFileReader reader(dir.file("long"));
  // Only the first 2047 bytes are kept and the text returned ends with a newline, so "tail" never
  // appears.
  EXPECT_EQ(std::string(reader.Read()), std::string(2047, 'a') + "\n");
  // A missing file reads as an empty string. The reader is awake at second 17 and reports no fault
  // there.
  SystemFileReader missing(dir.file("none"));
  EXPECT_STREQ(missing.Read(), "");
  EXPECT_TRUE(missing.IsAwake(17));
  EXPECT_FALSE(missing.DetectFault(17));
  std::ostringstream os;
  missing.DumpHangInfo(os);
  EXPECT_EQ(os.str(), "SystemFileReader:\n  filename: " + dir.file("none") + "\n\n");
}

}  // namespace
