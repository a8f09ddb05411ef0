// The dispatcher's huge-page pool as ordinary files under a private root: a
// mount table naming a hugetlbfs folder, the pool's information file with
// synthetic physical addresses, and the page files, which the test (playing
// the dispatcher) maps as its own pages. Shared-memory names are unique per
// process and fixture.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "infra/linux/system_roots.h"
#include "infra/memory/infra_hugepage_pool.h"
#include "vardexd/vardexd_clientafu.h"

namespace vd::test {

namespace fs = std::filesystem;

constexpr uint32_t kPage = 0x200000;
constexpr uint64_t kPagePa = 0x4000000000ull;

class InfoDirEnvironment : public infra::HugePageEnvironment {
 public:
  explicit InfoDirEnvironment(std::string dir) : m_dir(std::move(dir)) {}
  std::string InfoDirectory() override { return m_dir; }

 private:
  std::string m_dir;
};

template <int kPages = 2>
class HugePageRootTest : public testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("rf_cli_" + std::to_string(getpid()) + "_" + std::to_string(++s_count));
    fs::create_directories(root / "proc");
    fs::create_directories(root / "hp");
    fs::create_directories(root / "shm");
    std::ofstream(root / "proc/mounts") << "none " << (root / "hp").string() << " hugetlbfs rw,pagesize=2M 0 0\n";
    std::ofstream(root / "proc/meminfo") << "Hugepagesize:       2048 kB\n";
    infra::SetSystemRootsForTesting((root / "proc").string(), "");
    env = std::make_unique<InfoDirEnvironment>((root / "shm").string() + "/");
    infra::HugePagePool::SetEnvironmentForTesting(env.get());
    std::ofstream info(root / "shm/vardexd.info");
    for (int k = 0; k < kPages; ++k) {
      char file[32];
      std::snprintf(file, sizeof file, "vardexd.hp%05d", k);
      const std::string path = (root / "hp" / file).string();
      const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, kPage), 0);
      pages[k] = static_cast<unsigned char*>(mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
      close(fd);
      ASSERT_NE(pages[k], MAP_FAILED);
      char line[96];
      std::snprintf(line, sizeof line, "%lx %lx %u %d\n", reinterpret_cast<unsigned long>(pages[k]),
                    static_cast<unsigned long>(kPagePa + uint64_t(k) * kPage), kPage, 0);
      info << line;
    }
    name = "/rf_cli_" + std::to_string(getpid()) + "_" + std::to_string(s_count);
  }
  void TearDown() override {
    for (auto* p : pages) {
      if (p) munmap(p, kPage);
    }
    infra::HugePagePool::SetEnvironmentForTesting(nullptr);
    infra::ResetSystemRootsForTesting();
    fs::remove_all(root);
  }
  // n buffers of `size` bytes at the start of page `page`.
  std::vector<bufinfo_t> Buffers(int page, uint32_t n, uint32_t size = 0x1000) {
    std::vector<bufinfo_t> v;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t off = size * i;
      v.push_back(bufinfo_t{reinterpret_cast<uint64_t>(pages[page]) + off, kPagePa + uint64_t(page) * kPage + off,
                            size, 0, page, off});
    }
    return v;
  }

  static inline int s_count = 0;
  fs::path root;
  std::unique_ptr<InfoDirEnvironment> env;
  unsigned char* pages[kPages] = {};
  std::string name;
};

}  // namespace vd::test
