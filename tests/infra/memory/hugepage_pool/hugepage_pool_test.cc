// The huge-page pool against a made-up machine: a temporary directory stands
// in for the hugetlbfs mount (ordinary files map and lock the same way), and
// the page size, page counts, physical addresses and numa_maps come from the
// test. The last tests run the real environment, which has no hugetlbfs here.
#include "infra/memory/infra_hugepage_pool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "infra/linux/system_roots.h"
#include "infra/util/sys_logger.h"
#include "support/assertion_matcher.h"
#include "support/test_support.h"

namespace {

// Answers each environment query from its public fields, so each test sets up the machine it
// needs. The mount and the info directory are real directories under the test's temporary
// directory.
class FakeEnv : public infra::HugePageEnvironment {
 public:
  // The info directory keeps a trailing slash because info paths are formed by appending the pool
  // name directly.
  explicit FakeEnv(const runfold_test::TempDir& dir) : mount(dir.file("hugetlbfs")), shm(dir.file("shm") + "/") {
    ::mkdir(mount.c_str(), 0700);
    ::mkdir(shm.c_str(), 0700);
    numaMaps = dir.file("numa_maps");
  }

  // Reports the scratch mount as hugetlbfs with fixed options, or not found when mounted is false.
  bool GetHugePageRootInfo(std::string& root, std::string& options) override {
    if (!mounted) return false;
    root = mount;
    options = "rw,relatime,pagesize=2M";
    return true;
  }
  uint32_t GetHugePageSize() override { return pageSize; }
  // Fills both counts even when reporting failure; statusOk alone decides the result.
  bool GetHugePageStatus(uint32_t& t, uint32_t& f) override {
    t = total;
    f = free;
    return statusOk;
  }
  // Each call builds a new Translator bound to this environment, so its lookups are recorded in
  // translated.
  std::unique_ptr<infra::PhysAddrTranslator> OpenTranslator() override {
    return std::make_unique<Translator>(this);
  }
  std::string NumaMapsPath() override {
    // Written when the pool asks, with a line per page it translated: node 1
    // twice on a line (the last word wins), and a line of another mapping.
    std::ofstream out(numaMaps);
    out << "00400000 default file=/usr/bin/x mapped=1 N0=1 kernelpagesize_kB=4\n";
    // Each translated address gets a line, so the file the pool reads covers every page it has
    // translated so far.
    for (uintptr_t a : translated) {
      out << std::hex << a << std::dec << " default file=" << mount << "/p huge dirty=1 N0=1 N1=1 kernelpagesize_kB=2048\n";
    }
    return numaMaps;
  }
  std::string InfoDirectory() override { return shm; }

  struct Translator : infra::PhysAddrTranslator {
    explicit Translator(FakeEnv* e) : env(e) {}
    // Returns 0 when failTranslation is set. Otherwise it records the address, and the nth call
    // returns 0x100000000 + n * pageSize.
    uint64_t PhysAddrFor(const void* v) const override {
      if (env->failTranslation) return 0;
      env->translated.push_back(reinterpret_cast<uintptr_t>(v));
      return 0x100000000ull + env->translated.size() * env->pageSize;
    }
    FakeEnv* env;
  };

  std::string mount, shm, numaMaps;
  bool mounted = true;
  // With this page size a 2 MB request needs exactly one page.
  uint32_t pageSize = 2u << 20;
  uint32_t total = 16, free = 16;
  bool statusOk = true;
  bool failTranslation = false;
  std::vector<uintptr_t> translated;
};

struct HugePagePoolTest : ::testing::Test {
  runfold_test::TempDir dir;
  // env is declared after dir, so it is built once dir exists and is destroyed before dir.
  FakeEnv env{dir};
  std::vector<std::pair<int, std::string>> log;

  void SetUp() override {
    // Routes the pool's machine queries to env and its system-log lines to log; TearDown undoes
    // both so later tests see the real environment.
    infra::HugePagePool::SetEnvironmentForTesting(&env);
    SysLogger::SetSinkForTesting([this](int level, const std::string& r) { log.emplace_back(level, r); });
  }
  void TearDown() override {
    SysLogger::SetSinkForTesting(nullptr);
    infra::HugePagePool::SetEnvironmentForTesting(nullptr);
  }
  // True when some entry at the given level contains text as a substring.
  bool Logged(int level, const std::string& text) const {
    for (const auto& [l, r] : log) {
      if (l == level && r.find(text) != std::string::npos) return true;
    }
    return false;
  }
  static bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
};

TEST_F(HugePagePoolTest, InvalidNamesReserveNothing) {
  // Names with a space, hyphen or dot are rejected in the constructor.
  for (const char* name : {"bad name", "bad-name", "dot.ted"}) {
    infra::HugePagePool pool(name, 4);
    EXPECT_EQ(pool.errorText(), std::string("Name '") + name + "' has non alphanumeric or underscore characters");
    EXPECT_TRUE(pool.pages().empty());
    EXPECT_FALSE(pool.Allocate());
    // No page file is created for a rejected name.
    EXPECT_FALSE(Exists(env.mount + "/" + name + ".hp00000"));
  }
  // An empty name passes the check.
  EXPECT_TRUE(infra::NameIsValid(""));
  EXPECT_TRUE(infra::NameIsValid("Pool_09"));
}

TEST_F(HugePagePoolTest, PageCountsFromRequestedSize) {
  struct Case {
    int32_t mb;
    size_t pages;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {8, 4}, {-1, 5}};
  env.free = 5;
  for (const Case& c : cases) {
    const uint32_t before = infra::HugePagePool::GetAllocatedMemMB();
    {
      infra::HugePagePool pool(std::string("count"), c.mb);
      EXPECT_EQ(pool.errorText(), "") << c.mb;
      EXPECT_EQ(pool.pages().size(), c.pages) << c.mb;
      for (size_t i = 0; i < c.pages; ++i) EXPECT_TRUE(Exists(pool.PathForPage(static_cast<uint32_t>(i))));
      // The global MB counter rises by 2 per page while the pool lives, and the checks after the
      // scope show that destruction removes the page files and the info file.
      EXPECT_EQ(infra::HugePagePool::GetAllocatedMemMB() - before, 2 * c.pages);
    }
    EXPECT_FALSE(Exists(env.mount + "/count.hp00000"));
    EXPECT_FALSE(Exists(env.shm + "count.info"));
  }
}

TEST_F(HugePagePoolTest, InfoFileListsEveryPage) {
  infra::HugePagePool pool("info", 6);
  ASSERT_EQ(pool.errorText(), "");
  ASSERT_EQ(pool.pages().size(), 3u);
  const std::string info = runfold_test::ReadFile(env.shm + "info.info");
  EXPECT_EQ(pool.PathForInfo(), env.shm + "info.info");
  std::string expect;
  for (const infra::hugepage_t& p : pool.pages()) {
    EXPECT_EQ(p.node, 1);  // the last node word of its numa_maps line
    EXPECT_EQ(p.size, 2u << 20);
    char line[128];
    // The expected line uses the format the info file must have, one line per page in page order.
    std::snprintf(line, sizeof line, "%lx %lx %u %d\n", reinterpret_cast<unsigned long>(p.vaddr),
                  static_cast<unsigned long>(p.paddr), p.size, p.node);
    expect += line;
  }
  EXPECT_EQ(info, expect);
  // Four fields: two hexadecimal addresses without prefix, size, node.
  std::istringstream lines(info);
  std::string vaddr, paddr, size, node;
  int n = 0;
  while (lines >> vaddr >> paddr >> size >> node) {
    ++n;
    EXPECT_EQ(vaddr.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(paddr.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(size, "2097152");
    EXPECT_EQ(node, "1");
  }
  EXPECT_EQ(n, 3);
  // The pages are usable memory.
  static_cast<char*>(pool.pages()[2].vaddr)[(2u << 20) - 1] = 'x';
  struct stat st;
  ASSERT_EQ(::stat(pool.PathForPage(0).c_str(), &st), 0);
  // Page files are readable and writable by the owner only, and each is sized to one huge page.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 2u << 20);
  EXPECT_TRUE(Logged(LOG_INFO, "INFO: creating info file " + env.shm + "info.info for 3 huge pages\n"));
  // Deallocate removes the page files and logs the count; a second call finds nothing and logs 0.
  pool.Deallocate();
  EXPECT_FALSE(Exists(pool.PathForPage(0)));
  EXPECT_TRUE(Logged(LOG_INFO, "INFO: freed 3 huge pages from pool info"));
  pool.Deallocate();
  EXPECT_TRUE(Logged(LOG_INFO, "INFO: freed 0 huge pages from pool info"));
}

// A link planted at the info file's name is replaced, never written through.
TEST_F(HugePagePoolTest, InfoFileDoesNotFollowLinks) {
  const std::string victim = dir.file("victim");
  runfold_test::WriteFile(victim, "precious");
  // The link sits where the info file will be created and points at a file outside the info
  // directory.
  ASSERT_EQ(::symlink(victim.c_str(), (env.shm + "linked.info").c_str()), 0);
  infra::HugePagePool pool("linked", 2);
  EXPECT_EQ(pool.errorText(), "");
  EXPECT_EQ(runfold_test::ReadFile(victim), "precious");
  struct stat st;
  ASSERT_EQ(::lstat((env.shm + "linked.info").c_str(), &st), 0);
  // lstat sees a regular file, so the link itself was replaced while its target kept its content.
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(HugePagePoolTest, EmptyPoolWritesAnEmptyInfoFile) {
  infra::HugePagePool pool("empty", 0);
  EXPECT_EQ(pool.errorText(), "");
  // A zero-page pool still writes an info file, empty.
  EXPECT_EQ(runfold_test::ReadFile(env.shm + "empty.info"), "");
}

TEST_F(HugePagePoolTest, StalePagesOfTheNameAreRemoved) {
  // Only names of the form stale.hp followed by digits belong to the pool; other pools' files and
  // names that merely share the prefix stay.
  for (const char* f : {"stale.hp00000", "stale.hp00007", "other.hp00000", "stalemate"}) {
    runfold_test::WriteFile(env.mount + "/" + f, "x");
  }
  {
    // This pool is built from a const char*, the constructor form that removes stale page files of
    // its name.
    infra::HugePagePool pool("stale", 0);
    EXPECT_EQ(pool.errorText(), "");
  }
  EXPECT_FALSE(Exists(env.mount + "/stale.hp00000"));
  EXPECT_FALSE(Exists(env.mount + "/stale.hp00007"));
  EXPECT_TRUE(Exists(env.mount + "/other.hp00000"));
  EXPECT_TRUE(Exists(env.mount + "/stalemate"));
  // Each removed file is logged.
  EXPECT_TRUE(Logged(LOG_INFO, "hugepage cleanup " + env.mount + "/stale.hp00007 OK"));
  // The string constructor leaves stale files alone.
  runfold_test::WriteFile(env.mount + "/keep.hp00009", "x");
  infra::HugePagePool keep(std::string("keep"), 0);
  EXPECT_TRUE(Exists(env.mount + "/keep.hp00009"));
}

TEST_F(HugePagePoolTest, MachineRefusals) {
  struct Case {
    const char* what;
    std::function<void(FakeEnv&)> setup;
    int32_t mb;
    std::string error;
  } cases[] = {
      {"no mount", [](FakeEnv& e) { e.mounted = false; }, 2, "Huge page filesystem 'hugetlbfs' not found or mounted"},
      {"small pages", [](FakeEnv& e) { e.pageSize = 4096; }, 2,
       "Unexpected huge page size 4096bytes, was expecting at least 1MB"},
      {"no status", [](FakeEnv& e) { e.statusOk = false; }, 2, "unable to retrieve huge pages status"},
      {"none configured", [](FakeEnv& e) { e.total = e.free = 0; }, 2, "No huge pages allocated"},
      {"too few", [](FakeEnv& e) { e.total = 30; e.free = 10; }, 24, "Needed 12 but only 10 available."},
      {"untranslatable", [](FakeEnv& e) { e.failTranslation = true; }, 2, "Translating huge page 0 failed"},
  };
  for (const Case& c : cases) {
    // env is overwritten in place with a fresh copy because the pool reaches the environment
    // through a pointer to env.
    FakeEnv fresh(dir);
    env = fresh;
    c.setup(env);
    log.clear();
    infra::HugePagePool pool(std::string("refused"), c.mb);
    EXPECT_EQ(pool.errorText(), c.error) << c.what;
    EXPECT_TRUE(pool.pages().empty()) << c.what;
    // A refused pool reserves no pages and writes no info file.
    EXPECT_FALSE(Exists(env.shm + "refused.info")) << c.what;
  }
  // The last two cases' system-log texts.
  env.failTranslation = false;
  env.total = 30;
  env.free = 10;
  log.clear();
  { infra::HugePagePool pool(std::string("refused"), 24); }
  // The suggested total is the current total plus the shortfall: 30 + (12 - 10) = 32 pages.
  EXPECT_TRUE(Logged(LOG_ERR,
                     "ERROR: Only 10 huge pages available, expected at least 12\n"
                     "       Consider allocating more pages, currently 30 to at least 32\n"
                     "       Try running commands manually:\n"
                     "         $ echo 32 | sudo tee /proc/sys/vm/nr_hugepages\n"
                     "         $ cat /proc/sys/vm/nr_hugepages\n"
                     "         32\n"
                     "  If not outputing 32, consider restarting the server or instance\n\n"));
  env.total = env.free = 0;
  { infra::HugePagePool pool(std::string("refused"), 2); }
  EXPECT_TRUE(Logged(LOG_ERR,
                     "ERROR: No huge pages allocated. If VARDEX was just installed, consider rebooting server or "
                     "instance\n       If problem persists, please contact Orbrey for support"));
}

TEST_F(HugePagePoolTest, PagePathsAndInfoPaths) {
  // Page numbers are zero-padded to five digits and grow past five without truncation.
  EXPECT_EQ(infra::HugePagePool::PathForPage("pool", 0), env.mount + "/pool.hp00000");
  EXPECT_EQ(infra::HugePagePool::PathForPage("pool", 99999), env.mount + "/pool.hp99999");
  EXPECT_EQ(infra::HugePagePool::PathForPage("pool", 100000), env.mount + "/pool.hp100000");
  EXPECT_EQ(infra::HugePagePool::PathForInfo("pool"), env.shm + "pool.info");
  env.mounted = false;
  // Without a mount the static path helper fails an assertion, whereas the constructor reports an
  // error text.
  ExpectAssertion([] { (void)infra::HugePagePool::PathForPage("pool", 0); },
                  " -- false -- Huge page filesystem not found or mounted");
}

// The real environment, with /proc pointed at a machine without hugetlbfs:
// the pool reports it and reserves nothing.
TEST(HugePagePoolRealEnvironment, WithoutHugetlbfsNothingIsReserved) {
  runfold_test::TempDir proc;
  runfold_test::WriteFile(proc.file("mounts"), "proc /proc proc rw 0 0\ntmpfs /dev/shm tmpfs rw 0 0\n");
  // Only /proc is redirected, to a mounts file with no hugetlbfs line; the sys and dev roots are
  // left empty.
  infra::SetSystemRootsForTesting(proc.path(), "", "");
  std::vector<std::string> log;
  SysLogger::SetSinkForTesting([&](int, const std::string& r) { log.push_back(r); });
  {
    infra::HugePagePool pool("nohuge", 2);
    EXPECT_EQ(pool.errorText(), "Huge page filesystem 'hugetlbfs' not found or mounted");
    // In the real environment the info directory is /dev/shm.
    EXPECT_EQ(pool.PathForInfo(), "/dev/shm/nohuge.info");
  }
  SysLogger::SetSinkForTesting(nullptr);
  infra::ResetSystemRootsForTesting();
  bool skipped = false;
  // The cleanup step logs that it was skipped, rather than failing, when no hugetlbfs mount
  // exists.
  for (const std::string& r : log) skipped |= r.find("hugepage cleanup skipped for nohuge: filesystem not found") != std::string::npos;
  EXPECT_TRUE(skipped);
}

}  // namespace
