// member_ceiling FILE THREADS: the compression ceiling of a conversion on the
// given (uncompressed FASTQ) bytes: THREADS threads each deflating whole
// 1 MiB slices as independent gzip members at zlib level 1, one stream per
// thread reused with deflateReset (memory level 9, as the gzip writer sets
// it), output discarded. Prints
// "wall=<s> cpu=<s> mb_s=<MB/s>" (MB = 10^6 bytes of input). The file is
// mapped and read once before timing, so the figure leaves out disk reads.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: member_ceiling FILE THREADS\n");
    return 2;
  }
  const int threads = std::atoi(argv[2]);
  const int fd = open(argv[1], O_RDONLY);
  struct stat st {};
  if (threads < 1 || fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
    std::fprintf(stderr, "member_ceiling: cannot read %s or bad thread count\n", argv[1]);
    return 1;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "member_ceiling: cannot map %s\n", argv[1]);
    return 1;
  }
  const auto* data = static_cast<const unsigned char*>(map);
  constexpr size_t kMember = 1 << 20;
  const size_t members = (size + kMember - 1) / kMember;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      z_stream s{};
      if (deflateInit2(&s, 1, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        failed = true;
        return;
      }
      std::vector<unsigned char> out(deflateBound(&s, kMember));
      for (size_t i = next++; i < members; i = next++) {
        (void)deflateReset(&s);
        const size_t off = i * kMember;
        s.next_in = const_cast<Bytef*>(data + off);
        s.avail_in = static_cast<uInt>(std::min(kMember, size - off));
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        if (deflate(&s, Z_FINISH) != Z_STREAM_END) failed = true;
      }
      (void)deflateEnd(&s);
    });
  }
  for (std::thread& t : pool) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  munmap(map, size);
  if (failed) {
    std::fprintf(stderr, "member_ceiling: deflate failed\n");
    return 1;
  }
  std::printf("wall=%.3f cpu=%.3f mb_s=%.1f\n", wall, cpu, static_cast<double>(size) / wall / 1e6);
  return 0;
}
