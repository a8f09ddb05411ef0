/*
 * Builds a pool of locked huge pages, each backed by its own file in the hugetlbfs mount. It
 * publishes each page's virtual address, physical address, size and NUMA node in an info file for
 * other processes. The constructor checks the name, maps the pages in Allocate, reads nodes in
 * ReadNumaNodes and then writes the file; any failure leaves its reason in m_errorText. The
 * destructor unmaps and unlinks the pages and removes the info file. Every system fact comes
 * through a HugePageEnvironment, which tests replace via SetEnvironmentForTesting.
 */
#include "infra/memory/infra_hugepage_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "infra/linux/memory_info.h"
#include "infra/linux/system_roots.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"

namespace infra {

// Sums the megabytes mapped by every pool in the process; Allocate adds to it only after a full
// success.
std::atomic<uint32_t> HugePagePool::allocatedMemMB{0};

namespace {

class LinuxTranslator : public PhysAddrTranslator {
 public:
  uint64_t PhysAddrFor(const void* vaddr) const override { return m_translator.PhysAddrFor(vaddr); }

 private:
  AddressTranslator m_translator;
};

HugePageEnvironment& DefaultEnvironment() {
  static HugePageEnvironment* env = new HugePageEnvironment;
  return *env;
}

// Null selects the default environment; a test's pointer is not owned and must outlive its use.
std::atomic<HugePageEnvironment*> g_environment{nullptr};

HugePageEnvironment& Env() {
  HugePageEnvironment* env = g_environment.load();
  return env != nullptr ? *env : DefaultEnvironment();
}

SysLogger* Log() { return SysLogger::Instance(SysLogger::VARDEXD_HP); }
void LogInfo(const std::string& msg) { Log()->LogInfo(msg, false); }
void LogError(const std::string& msg) { Log()->LogError(msg, true); }

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

bool HugePageEnvironment::GetHugePageRootInfo(std::string& mountPoint, std::string& options) {
  return infra::GetHugePageRootInfo(mountPoint, options);
}
uint32_t HugePageEnvironment::GetHugePageSize() { return infra::GetHugePageSize(); }
bool HugePageEnvironment::GetHugePageStatus(uint32_t& total, uint32_t& free) {
  return infra::GetHugePageStatus(total, free);
}
std::unique_ptr<PhysAddrTranslator> HugePageEnvironment::OpenTranslator() { return std::make_unique<LinuxTranslator>(); }
std::string HugePageEnvironment::NumaMapsPath() { return ProcRoot() + "/self/numa_maps"; }
// Info files go to a fixed directory, while the numa_maps path follows ProcRoot.
std::string HugePageEnvironment::InfoDirectory() { return "/dev/shm/"; }

// Only letters, digits and underscore are allowed, so the name cannot add a slash or dot to the
// page and info paths built from it; an empty name passes.
bool NameIsValid(const std::string& name) {
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

void HugePagePool::SetEnvironmentForTesting(HugePageEnvironment* env) { g_environment.store(env); }

std::string HugePagePool::PathForInfo(const char* name) { return Env().InfoDirectory() + name + ".info"; }

// Fails the assertion when no hugetlbfs mount is found. The index is zero-padded to five digits,
// so pool "rx" with index 7 gives "<root>/rx.hp00007".
std::string HugePagePool::PathForPage(const char* name, uint32_t index) {
  std::string root, options;
  if (!Env().GetHugePageRootInfo(root, options)) {
    VARDEX_ASSERT(false, "Huge page filesystem not found or mounted");
  }
  char num[16];
  std::snprintf(num, sizeof num, "%05u", index);
  return root + "/" + name + ".hp" + num;
}

// Unlike the string constructor, this one first deletes page files left under the same name.
HugePagePool::HugePagePool(const char* name, int32_t requestedMB) : m_name(name), m_requestedMB(requestedMB) {
  if (!NameIsValid(m_name)) {
    m_errorText = "Name '" + m_name + "' has non alphanumeric or underscore characters";
    return;
  }
  RemoveStalePageFiles();
  if (Allocate()) (void)WriteInfoFile();
}

HugePagePool::HugePagePool(const std::string& name, int32_t requestedMB) : m_name(name), m_requestedMB(requestedMB) {
  if (!NameIsValid(m_name)) {
    m_errorText = "Name '" + m_name + "' has non alphanumeric or underscore characters";
    return;
  }
  if (Allocate()) (void)WriteInfoFile();
}

// Runs whether or not allocation succeeded. Pages mapped before a failure are still in m_pages and
// are released here, and the info path is unlinked even if it was never written.
HugePagePool::~HugePagePool() {
  Deallocate();
  if (m_infoFd >= 0) ::close(m_infoFd);
  const std::string info = PathForInfo();
  LogInfo("INFO: delete file " + info);
  ::unlink(info.c_str());
}

void HugePagePool::RemoveStalePageFiles() {
  std::string root, options;
  if (!Env().GetHugePageRootInfo(root, options)) {
    LogInfo("hugepage cleanup skipped for " + m_name + ": filesystem not found");
    return;
  }
  const std::string prefix = root + "/" + m_name + ".hp";
  bool anyFailed = false;
  // Names are collected first and unlinked after closedir, so the directory does not change while
  // readdir walks it; an unreadable directory is skipped without a warning.
  if (DIR* dir = ::opendir(root.c_str())) {
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(dir)) {
      const std::string path = root + "/" + e->d_name;
      // The prefix ends in ".hp", so pool "ab" does not claim the files of pool "abc".
      if (path.compare(0, prefix.size(), prefix) == 0) stale.push_back(path);
    }
    ::closedir(dir);
    for (const std::string& path : stale) {
      if (::unlink(path.c_str()) == 0) {
        LogInfo("hugepage cleanup " + path + " OK");
      } else {
        LogInfo("hugepage cleanup " + path + " failed: " + ErrnoText(errno));
        anyFailed = true;
      }
    }
  }
  if (anyFailed) {
    LogInfo("WARNING: hugepage pool cleanup may be incomplete\n"
            "         You can try running the following command manually:\n"
            "         sudo rm -f " + prefix + "*\n"
            "         If problem persists, please contact Orbrey for support\n"
            "If problem persists, please contact Orbrey for support\n");
  }
}

bool HugePagePool::Allocate() {
  if (!m_errorText.empty()) return false;
  HugePageEnvironment& env = Env();
  std::string root, options;
  if (!env.GetHugePageRootInfo(root, options)) {
    m_errorText = "Huge page filesystem 'hugetlbfs' not found or mounted";
    return false;
  }
  LogInfo("INFO: huge page filesystem mounted at " + root + " options=" + options);

  const uint32_t pageSize = env.GetHugePageSize();
  if (pageSize < (1u << 20)) {
    m_errorText = "Unexpected huge page size " + std::to_string(pageSize) + "bytes, was expecting at least 1MB";
    return false;
  }
  uint32_t total = 0, free = 0;
  if (!env.GetHugePageStatus(total, free)) {
    m_errorText = "unable to retrieve huge pages status";
    return false;
  }
  uint32_t count;
  // A negative request takes every free page. Otherwise megabytes are rounded up to whole pages:
  // 100 MB with 2 MB pages gives 50, and 3 MB gives 2.
  if (m_requestedMB < 0) {
    count = free;
  } else {
    count = static_cast<uint32_t>((static_cast<uint64_t>(m_requestedMB) * (1u << 20) + pageSize - 1) / pageSize);
  }
  if (total == 0) {
    LogError("ERROR: No huge pages allocated. If VARDEX was just installed, consider rebooting server or instance\n"
             "       If problem persists, please contact Orbrey for support");
    m_errorText = "No huge pages allocated";
    return false;
  }
  if (free < count) {
    m_errorText = "Needed " + std::to_string(count) + " but only " + std::to_string(free) + " available.";
    // target adds the pages needed to those already in use: total 64, free 10 and count 50 give
    // 104.
    const uint32_t target = count + total - free;
    std::ostringstream msg;
    msg << "ERROR: Only " << free << " huge pages available, expected at least " << count << "\n"
        << "       Consider allocating more pages, currently " << total << " to at least " << target << "\n"
        << "       Try running commands manually:\n"
        << "         $ echo " << target << " | sudo tee /proc/sys/vm/nr_hugepages\n"
        << "         $ cat /proc/sys/vm/nr_hugepages\n"
        << "         " << target << "\n"
        << "  If not outputing " << target << ", consider restarting the server or instance\n"
        << "\n";
    LogError(msg.str());
    return false;
  }

  // A failure inside the loop returns without undoing earlier pages; they are already in m_pages,
  // so Deallocate releases them later.
  m_pages.reserve(count);
  std::unique_ptr<PhysAddrTranslator> translator = env.OpenTranslator();
  std::map<void*, uint32_t> byAddress;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string path = PathForPage(m_name.c_str(), i);
    // 0600: the pages are shared with the platform's own processes, which run
    // as the same user, never with everyone.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      m_errorText = "Creating huge page " + path + " failed: " + ErrnoText(errno);
      return false;
    }
    // Each file is sized to exactly one huge page before it is mapped.
    if (::ftruncate(fd, pageSize) != 0) {
      m_errorText = "Truncating huge page " + path + " failed: " + ErrnoText(errno);
      ::close(fd);
      return false;
    }
    void* addr = ::mmap(nullptr, pageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
      m_errorText = "Mapping huge page " + std::to_string(i) + " failed: " + ErrnoText(errno);
      ::close(fd);
      return false;
    }
    // mlock needs a locked-memory limit that covers the page, hence the ulimit hint.
    if (::mlock(addr, pageSize) != 0) {
      const std::string err = ErrnoText(errno);
      m_errorText = "Locking huge page " + std::to_string(i) + " failed: " + err;
      LogError("ERROR locking huge page " + std::to_string(i) + ": " + err + "\n" +
               "      Have user limits been set properly (ulimit -l)?\n");
      ::close(fd);
      ::munmap(addr, pageSize);
      return false;
    }
    // A physical address of 0 is treated as a failed translation.
    const uint64_t paddr = translator->PhysAddrFor(addr);
    if (paddr == 0) {
      m_errorText = "Translating huge page " + std::to_string(i) + " failed";
      ::close(fd);
      ::munlock(addr, pageSize);
      ::munmap(addr, pageSize);
      return false;
    }
    ::close(fd);
    // The mapping keeps the file in use, so the descriptor can be closed before this. node starts
    // at -1 and stays so unless numa_maps lists the page.
    m_pages.push_back(hugepage_t{addr, paddr, pageSize, -1});
    if (!byAddress.emplace(addr, i).second) {
      m_errorText = "Duplicate vaddr";
      return false;
    }
  }
  ReadNumaNodes(env);
  allocatedMemMB.fetch_add((pageSize >> 20) * count);
  return true;
}

void HugePagePool::ReadNumaNodes(HugePageEnvironment& env) {
  std::unordered_map<uintptr_t, size_t> index;
  // Maps each page's start address to its index, so numa_maps lines can be matched by their first
  // word.
  for (size_t i = 0; i < m_pages.size(); ++i) index[reinterpret_cast<uintptr_t>(m_pages[i].vaddr)] = i;
  std::ifstream in(env.NumaMapsPath());
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" huge ") == std::string::npos) continue;
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    char* endp = nullptr;
    const uintptr_t addr = static_cast<uintptr_t>(std::strtoull(word.c_str(), &endp, 16));
    auto it = index.find(addr);
    if (it == index.end()) continue;
    words >> word;  // memory policy
    while (words >> word) {
      if (word.compare(0, 5, "file=") == 0) continue;
      // A word such as "N0=1" names a node and its page count; stoi reads the digits after N and
      // stops at "=", giving node 0.
      if (word[0] == 'N') m_pages[it->second].node = std::stoi(word.substr(1));
    }
  }
}

bool HugePagePool::WriteInfoFile() {
  const std::string info = PathForInfo();
  LogInfo("INFO: creating info file " + info + " for " + std::to_string(m_pages.size()) + " huge pages\n");
  // Written under a private name and renamed into place, so a reader never
  // sees half a file and a planted link at either name is never followed.
  const std::string tmp = info + "." + std::to_string(::getpid()) + ".tmp";
  ::unlink(tmp.c_str());
  // A leftover temp file from an earlier process with the same pid is removed first, since O_EXCL
  // refuses an existing name.
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    m_errorText = "Creating " + info + " failed: " + ErrnoText(errno);
    return false;
  }
  for (const hugepage_t& p : m_pages) {
    char line[128];
    // Writes one line per page: virtual and physical address in hex, then size and node in
    // decimal, for example "7f2a00000000 3c600000 2097152 0".
    const int len = std::snprintf(line, sizeof line, "%lx %lx %u %d\n", reinterpret_cast<unsigned long>(p.vaddr),
                                  static_cast<unsigned long>(p.paddr), p.size, p.node);
    const ssize_t written = ::write(fd, line, static_cast<size_t>(len));
    if (written != len) {
      m_errorText = "failed write for " + std::to_string(len) + " to file " + info + ": " + ErrnoText(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (::rename(tmp.c_str(), info.c_str()) != 0) {
    m_errorText = "Creating " + info + " failed: " + ErrnoText(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  // The descriptor stays open after the rename and is closed by the next successful write or by
  // the destructor.
  if (m_infoFd >= 0) ::close(m_infoFd);
  m_infoFd = fd;
  return true;
}

// Page files are unlinked by index through PathForPage, which needs the hugetlbfs mount; clearing
// m_pages makes a second call release nothing.
void HugePagePool::Deallocate() {
  for (size_t i = 0; i < m_pages.size(); ++i) {
    ::munlock(m_pages[i].vaddr, m_pages[i].size);
    ::munmap(m_pages[i].vaddr, m_pages[i].size);
    ::unlink(PathForPage(m_name.c_str(), static_cast<uint32_t>(i)).c_str());
  }
  LogInfo("INFO: freed " + std::to_string(m_pages.size()) + " huge pages from pool " + m_name);
  m_pages.clear();
}

}  // namespace infra
