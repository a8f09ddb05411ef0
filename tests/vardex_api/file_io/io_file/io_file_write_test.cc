// IoFile writing in both modes: identical files, the direct-output pad cut
// off at close, caller errors, and the fallback for file systems that
// refuse direct I/O.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "infra/memory/buffer_pool.h"
#include "vardex_api/file_io/io_file.h"
#include "vardex_api/file_io/io_service.h"
#include "vardex_api/file_io/testing/file_io_test_util.h"
#include "vardex_api/file_io/vardex_options.h"

// Pools and files live on the heap: ThreadSanitizer forgets a mutex when its
// heap memory is freed, but not when another test reuses its stack slot.

namespace {

using file_io_testing::RandomBytes;
using runfold_test::ReadFile;
using runfold_test::TempDir;

// Returns the size stat reports, or all ones when stat fails, so a missing file cannot pass any of
// the size checks below, not even the check for an empty file.
uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : ~uint64_t{0};
}

// Writes blocks of the given sizes (taken from data in order) through a new
// IoFile in the current mode; returns whether the file was native.
bool WriteBlocks(const std::string& path, BufferPool& pool, const std::string& data,
                 const std::vector<size_t>& sizes) {
  // The second constructor argument is false in every test here. The open mode comes from the
  // output switch in force when the IoFile is built.
  auto file_owner = std::make_unique<IoFile>(&pool, false);
  IoFile& file = *file_owner;
  file.OpenFile(path, FileScanner::WRITE);
  size_t pos = 0;
  for (size_t n : sizes) {
    // Each block gets its own pool buffer, and Write takes it over. Nothing here gives it back;
    // the callers' checks that the pool ends with nothing borrowed show that the file returns it.
    u8* buf = pool.borrow(true, true);
    std::memcpy(buf, data.data() + pos, n);
    file.Write(buf, n);
    pos += n;
  }
  file.CloseFile();
  // Read after CloseFile, so it reports the mode the whole write ran in.
  return file.isNative();
}

TEST(IoFileMode, FollowsTheOutputSwitch) {
  auto pool_owner = std::make_unique<BufferPool>(4, 4096);
  BufferPool& pool = *pool_owner;
  // Of these switch values, only 1 and 2 choose native output; -1 and 0 leave the file as a
  // bridge.
  for (int value : {-1, 0, 1, 2}) {
    file_io_testing::ScopedOutputMode mode(value);
    auto file_owner = std::make_unique<IoFile>(&pool, false);
    IoFile& file = *file_owner;
    EXPECT_EQ(file.isNative(), value == 1 || value == 2) << value;
  }
}

TEST(IoFileWrite, AThousandRandomBuffersGiveTheSameFileInBothModes) {
  TempDir dir;
  const uint64_t bufferSize = 65536;
  std::mt19937 rng(7);
  std::vector<size_t> sizes(1000);
  // Direct output takes whole pages for every block but the last.
  for (auto& s : sizes) s = (1 + rng() % (bufferSize / 4096)) * 4096;
  // The final block may have any length from 1 to 65536, so the unaligned-tail path gets
  // exercised.
  sizes.back() = 1 + rng() % bufferSize;
  size_t total = 0;
  for (size_t s : sizes) total += s;
  const std::string data = RandomBytes(total, 8);
  // Only 32 buffers serve 1000 blocks per file, so the file must hand buffers back while it
  // writes, not only at close.
  auto pool_owner = std::make_unique<BufferPool>(32, bufferSize);
  BufferPool& pool = *pool_owner;
  {
    file_io_testing::ScopedOutputMode mode(0);
    EXPECT_FALSE(WriteBlocks(dir.file("bridge"), pool, data, sizes));
  }
  {
    file_io_testing::ScopedOutputMode mode(1);
    EXPECT_TRUE(WriteBlocks(dir.file("native"), pool, data, sizes));
  }
  EXPECT_EQ(ReadFile(dir.file("bridge")), data);
  EXPECT_EQ(ReadFile(dir.file("native")), data);
  // Both files have closed, so every one of the 2000 borrowed buffers must be back in the pool.
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
  struct stat st;
  ASSERT_EQ(stat(dir.file("native").c_str(), &st), 0);
  // umask can only be read by setting it. This sets it to 0 and at once restores the old value.
  const mode_t mask = [] {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }();
  // Native creation must give the usual 0666 less the umask; a umask of 022 gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(IoFileWrite, NativePadIsCutAtClose) {
  file_io_testing::ScopedOutputMode mode(1);
  TempDir dir;
  // 4 << 20 is 4194304 bytes, so the data is two full buffers plus a 1000-byte tail.
  const size_t MiB4 = 4 << 20;
  const std::string data = RandomBytes(2 * MiB4 + 1000, 9);
  auto pool_owner = std::make_unique<BufferPool>(4, MiB4);
  BufferPool& pool = *pool_owner;
  EXPECT_TRUE(WriteBlocks(dir.file("out"), pool, data, {MiB4, MiB4, 1000}));
  // 2 * 4194304 + 1000 = 8389608. The padded tail block must not survive close.
  EXPECT_EQ(FileSize(dir.file("out")), 8389608u);
  EXPECT_EQ(ReadFile(dir.file("out")), data);
}

TEST(IoFileWrite, NativePadIsWrittenAsZeros) {
  // A pool lends a buffer with what its earlier loan left in it. The pad of
  // the last block lies in the file from its write until close cuts it off,
  // so it must not carry those bytes.
  file_io_testing::ScopedOutputMode mode(1);
  TempDir dir;
  const std::string data = RandomBytes(5000, 13);
  auto pool_owner = std::make_unique<BufferPool>(4, 8192);
  BufferPool& pool = *pool_owner;
  auto file_owner = std::make_unique<IoFile>(&pool, false);
  IoFile& file = *file_owner;
  const int fd = file.OpenFile(dir.file("out"), FileScanner::WRITE);
  ASSERT_TRUE(file.isNative());
  u8* buf = pool.borrow(true, false);
  // Fills the whole buffer with a nonzero byte. If any of it leaked into the pad, the zero check
  // below would fail.
  std::memset(buf, 0xa5, pool.getBufferSize());
  std::memcpy(buf, data.data(), data.size());
  file.Write(buf, data.size());
  // Services are picked by fd & 15. Waiting there until the fd has no pending events makes the
  // padded write visible before close.
  IoWriteService::GetIoWriteService()[fd & 15].WaitUntilZeroEventsForFD(fd);
  const std::string written = ReadFile(dir.file("out"));
  // Before close, the 5000-byte block lies in the file rounded up to 8192 bytes, with a 3192-byte
  // pad.
  ASSERT_EQ(written.size(), 8192u);
  EXPECT_EQ(written.substr(0, data.size()), data);
  EXPECT_EQ(written.substr(data.size()), std::string(8192 - data.size(), '\0'));
  file.CloseFile();
  // After close, the pad is gone and exactly the data remains.
  EXPECT_EQ(ReadFile(dir.file("out")), data);
}

TEST(IoFileWrite, OnlyTheLastNativeBlockMayBeUnaligned) {
  file_io_testing::ScopedOutputMode mode(1);
  TempDir dir;
  auto pool_owner = std::make_unique<BufferPool>(4, 8192);
  BufferPool& pool = *pool_owner;
  auto file_owner = std::make_unique<IoFile>(&pool, false);
  IoFile& file = *file_owner;
  file.OpenFile(dir.file("out"), FileScanner::WRITE);
  // A 1000-byte block is not page-aligned, so from now on it must be the last one.
  file.Write(pool.borrow(true, true), 1000);
  u8* second = pool.borrow(true, true);
  // The second unaligned block is refused because a pad is already pending.
  EXPECT_VARDEX_THROW(file.Write(second, 5000), Assertion,
                      "m_unalignedWritePad == 0 -- only the last buffer may be unaligned");
  // The refused buffer was never taken by the file, so the test returns it to the pool itself.
  pool.replace(second);
  file.CloseFile();
  // Only the first block reaches the file; its pad is still cut at close.
  EXPECT_EQ(FileSize(dir.file("out")), 1000u);
}

TEST(IoFileWrite, NullAndEmptyWrites) {
  TempDir dir;
  auto pool_owner = std::make_unique<BufferPool>(4, 4096);
  BufferPool& pool = *pool_owner;
  for (int value : {0, 1}) {
    file_io_testing::ScopedOutputMode mode(value);
    auto file_owner = std::make_unique<IoFile>(&pool, false);
    IoFile& file = *file_owner;
    file.OpenFile(dir.file("out" + std::to_string(value)), FileScanner::WRITE);
    // A null buffer with length 0 is accepted in both modes.
    file.Write(nullptr, 0);
    if (value == 1) {
      // Native mode rejects a null buffer with a nonzero length.
      EXPECT_VARDEX_THROW(file.Write(nullptr, 10), Assertion,
                          "buf || !n -- IoFile::Write(): Null buffer on valid write");
    } else {
      // Bridge mode accepts the same call, and the file still ends up empty.
      EXPECT_NO_THROW(file.Write(nullptr, 10));
    }
    file.CloseFile();
    EXPECT_EQ(FileSize(dir.file("out" + std::to_string(value))), 0u);
  }
  file_io_testing::ScopedOutputMode mode(1);
  auto closed_owner = std::make_unique<IoFile>(&pool, false);
  IoFile& closed = *closed_owner;
  u8 byte = 0;
  // An IoFile that was never opened has m_fd == -1, so Write asserts before it touches the buffer.
  EXPECT_VARDEX_THROW(closed.Write(&byte, 1), Assertion, "m_fd != -1 -- ");
}

TEST(IoFileWrite, PoolLimits) {
  TempDir dir;
  auto small_owner = std::make_unique<BufferPool>(32, 2048);
  BufferPool& small = *small_owner;
  {
    file_io_testing::ScopedOutputMode mode(0);
    auto file_owner = std::make_unique<IoFile>(&small, false);
    IoFile& file = *file_owner;
    // 2048-byte buffers are enough for bridge output.
    EXPECT_NO_THROW(file.OpenFile(dir.file("bridge"), FileScanner::WRITE));
    file.CloseFile();
  }
  {
    file_io_testing::ScopedOutputMode mode(1);
    auto file_owner = std::make_unique<IoFile>(&small, false);
    IoFile& file = *file_owner;
    // Native output checks the buffer size against its minimum write size when it opens the file,
    // not when it is constructed.
    EXPECT_VARDEX_THROW(
        file.OpenFile(dir.file("native"), FileScanner::WRITE), Assertion,
        "m_bufferPool && m_bufferPool->getBufferSize() >= min_write_size -- IoFile must be used with "
        "larger buffers when writing");
  }
  auto one_owner = std::make_unique<BufferPool>(1, 4096);
  BufferPool& one = *one_owner;
  for (int value : {0, 1}) {
    file_io_testing::ScopedOutputMode mode(value);
    // The constructor demands at least two buffers in both modes, before any file is opened.
    EXPECT_VARDEX_THROW(
        IoFile(&one, false), Assertion,
        "!m_bufferPool || m_bufferPool->getNumBuffers() > 1 -- AsyncIO requires at least 2 buffers in "
        "the buffer pool");
  }
}

TEST(IoFileWrite, OpenFailures) {
  TempDir dir;
  auto pool_owner = std::make_unique<BufferPool>(4, 4096);
  BufferPool& pool = *pool_owner;
  // The parent folder does not exist, so the open fails with ENOENT and its message text.
  const std::string bad = dir.file("missing/out");
  {
    file_io_testing::ScopedOutputMode mode(1);
    auto file_owner = std::make_unique<IoFile>(&pool, false);
    IoFile& file = *file_owner;
    EXPECT_VARDEX_THROW(file.OpenFile(bad, FileScanner::WRITE), Assertion,
                        "m_fd != -1 -- IoFile: could not open file " + bad +
                            " for writing, error: No such file or directory");
    EXPECT_VARDEX_THROW(file.OpenFile(bad, FileScanner::READ), Assertion,
                        "m_fd != -1 -- IoFile: could not open file " + bad +
                            " for reading, error: No such file or directory");
  }
  {
    file_io_testing::ScopedOutputMode mode(0);
    auto file_owner = std::make_unique<IoFile>(&pool, false);
    IoFile& file = *file_owner;
    // The file x does not exist either, yet the message names the access mode. So the bridge
    // checks for WRITE before it tries to open anything.
    EXPECT_VARDEX_THROW(
        file.OpenFile(dir.file("x"), FileScanner::READ), Assertion,
        "access_mode == WRITE -- IoFile only supports writing while acting as bridge to AsyncIo");
  }
}

TEST(IoFileWrite, DescriptorsSixteenApartShareAService) {
  IoWriteService* services = IoWriteService::GetIoWriteService();
  // 21 & 15 == 5, so descriptors 5 and 21 go to the same service, while 6 maps to its own.
  EXPECT_EQ(&services[5 & 15], &services[21 & 15]);
  EXPECT_NE(&services[5 & 15], &services[6 & 15]);
}

TEST(IoFileWrite, DestroyingAnOpenFileFinishesIt) {
  TempDir dir;
  // 3 * 8192 + 5 = 24581 bytes, written as three full buffers and a 5-byte tail.
  const std::string data = RandomBytes(3 * 8192 + 5, 10);
  for (int value : {0, 1}) {
    file_io_testing::ScopedOutputMode mode(value);
    // Each mode gets a fresh pool, so the borrowed count checks only this mode's file.
    auto pool_owner = std::make_unique<BufferPool>(4, 8192);
    BufferPool& pool = *pool_owner;
    {
      auto file_owner = std::make_unique<IoFile>(&pool, false);
      IoFile& file = *file_owner;
      file.OpenFile(dir.file("out"), FileScanner::WRITE);
      for (size_t pos = 0; pos < data.size(); pos += 8192) {
        const size_t n = std::min<size_t>(8192, data.size() - pos);
        u8* buf = pool.borrow(true, true);
        std::memcpy(buf, data.data() + pos, n);
        file.Write(buf, n);
      }
    }
    EXPECT_EQ(ReadFile(dir.file("out")), data) << "mode " << value;
    EXPECT_EQ(pool.getTotalBorrowed(), 0u);
  }
}

// A file system that refuses O_DIRECT: ramfs, mounted for the test. The
// test skips where that cannot be had: mounting is not allowed (also for
// root in a container without the capability), the folder did not turn
// into a ramfs, or this kernel's ramfs takes O_DIRECT after all.
class RamfsDir {
 public:
  // The mount can fail for lack of permission. The errno is kept so that unusable() can report
  // why.
  RamfsDir() {
    m_path = m_base.file("ramfs");
    mkdir(m_path.c_str(), 0700);
    m_mounted = mount("none", m_path.c_str(), "ramfs", 0, "mode=0700") == 0;
    m_mountError = m_mounted ? 0 : errno;
  }
  ~RamfsDir() {
    // Detaching lets the unmount succeed even while the folder is busy. This runs before m_base is
    // destroyed, because members are destroyed after the destructor body.
    if (m_mounted) umount2(m_path.c_str(), MNT_DETACH);
  }
  // Empty when the folder is a ramfs refusing O_DIRECT, else why not.
  std::string unusable() const {
    if (!m_mounted) return std::string("cannot mount a ramfs here: ") + std::strerror(m_mountError);
    struct statfs fs {};
    // The mount may have succeeded and still not given a ramfs at this path, so the file system
    // type is checked.
    if (statfs(m_path.c_str(), &fs) != 0 || fs.f_type != RAMFS_MAGIC) return "the mounted folder is no ramfs";
    const std::string probe = file("probe");
    // A successful O_DIRECT open means this folder would not test the fallback, so the probe file
    // is removed and the reason returned.
    const int fd = open(probe.c_str(), O_CREAT | O_WRONLY | O_DIRECT, 0600);
    if (fd >= 0) {
      close(fd);
      unlink(probe.c_str());
      return "this kernel's ramfs accepts O_DIRECT";
    }
    // Only EINVAL counts as the refusal the test needs. Any other failure is reported as a reason
    // to skip.
    return errno == EINVAL ? std::string() : std::string("O_DIRECT probe failed: ") + std::strerror(errno);
  }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

 private:
  // Declared first, so it exists before m_path is built from it and is destroyed only after the
  // unmount.
  TempDir m_base;
  std::string m_path;
  bool m_mounted = false;
  int m_mountError = 0;
};

TEST(IoFileWrite, DirectOutputFallsBackWhereTheFileSystemRefusesIt) {
  RamfsDir ramfs;
  const std::string unusable = ramfs.unusable();
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  file_io_testing::ScopedOutputMode mode(1);
  // 5 * 4096 + 123 = 20603 bytes, written as five whole pages and a 123-byte tail.
  const std::string data = RandomBytes(5 * 4096 + 123, 11);
  auto pool_owner = std::make_unique<BufferPool>(4, 8192);
  BufferPool& pool = *pool_owner;
  // Stderr is captured across both files so the fallback warning can be counted.
  testing::internal::CaptureStderr();
  for (const char* name : {"a", "b"}) {
    auto file_owner = std::make_unique<IoFile>(&pool, false);
    IoFile& file = *file_owner;
    file.OpenFile(ramfs.file(name), FileScanner::WRITE);
    // Native output was asked for, but the refused O_DIRECT leaves the file in bridge mode.
    EXPECT_FALSE(file.isNative());
    for (size_t pos = 0; pos < data.size(); pos += 4096) {
      const size_t n = std::min<size_t>(4096, data.size() - pos);
      u8* buf = pool.borrow(true, true);
      std::memcpy(buf, data.data() + pos, n);
      file.Write(buf, n);
    }
    file.CloseFile();
    EXPECT_EQ(ReadFile(ramfs.file(name)), data);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // One warning per process, whatever the number of files.
  EXPECT_EQ(file_io_testing::CountOccurrences(err, "does not support direct I/O"), 1u) << err;
  // Both fallback writes must have returned every buffer.
  EXPECT_EQ(pool.getTotalBorrowed(), 0u);
}

TEST(IoFileWrite, SharedMemoryFileSystemGivesTheSameBytes) {
  // tmpfs takes direct I/O on newer kernels and refuses it on older ones;
  // either way the bytes must land.
  file_io_testing::ScopedOutputMode mode(1);
  char pattern[] = "/dev/shm/runfold_iofile_XXXXXX";
  // mkdtemp replaces the XXXXXX in place. The folder name stays in pattern for the cleanup below.
  if (!mkdtemp(pattern)) GTEST_SKIP() << "no /dev/shm";
  const std::string path = std::string(pattern) + "/out";
  // 3 * 4096 + 17 = 12305 bytes, written as three full buffers and a 17-byte tail.
  const std::string data = RandomBytes(3 * 4096 + 17, 12);
  auto pool_owner = std::make_unique<BufferPool>(4, 4096);
  BufferPool& pool = *pool_owner;
  {
    auto file_owner = std::make_unique<IoFile>(&pool, false);
    IoFile& file = *file_owner;
    file.OpenFile(path, FileScanner::WRITE);
    for (size_t pos = 0; pos < data.size(); pos += 4096) {
      const size_t n = std::min<size_t>(4096, data.size() - pos);
      u8* buf = pool.borrow(true, true);
      std::memcpy(buf, data.data() + pos, n);
      file.Write(buf, n);
    }
    file.CloseFile();
  }
  EXPECT_EQ(ReadFile(path), data);
  // The folder is removed only after the file inside it, because rmdir needs it empty.
  unlink(path.c_str());
  rmdir(pattern);
}

}  // namespace
