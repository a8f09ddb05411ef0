// member_ceiling FILE THREADS [ENGINE]: the compression ceiling of a
// conversion on the given (uncompressed FASTQ) bytes: THREADS threads each
// deflating whole 1 MiB slices as independent raw deflate members at level 1
// with ENGINE (zlib, the default; libdeflate; isal), one compressor per
// thread set up once and reused (zlib: memory level 9, as the gzip writer
// sets it), output discarded. Prints
// "wall=<s> cpu=<s> mb_s=<MB/s> ratio=<compressed/raw>" (MB = 10^6 bytes of
// input; the ratio leaves out the 18 bytes of gzip wrapper per member). The
// file is mapped and read once before timing, so the figure leaves out disk
// reads.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

constexpr size_t kMember = 1 << 20;

// One thread's compressor: Compress returns the raw deflate size of one
// member, 0 on failure.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual size_t Compress(const unsigned char* in, size_t n, unsigned char* out, size_t cap) = 0;
};

class ZlibEngine : public Engine {
 public:
  ZlibEngine() { ok_ = deflateInit2(&s_, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~ZlibEngine() override { (void)deflateEnd(&s_); }
  size_t Compress(const unsigned char* in, size_t n, unsigned char* out, size_t cap) override {
    if (!ok_ || deflateReset(&s_) != Z_OK) return 0;
    s_.next_in = const_cast<Bytef*>(in);
    s_.avail_in = static_cast<uInt>(n);
    s_.next_out = out;
    s_.avail_out = static_cast<uInt>(cap);
    return deflate(&s_, Z_FINISH) == Z_STREAM_END ? s_.total_out : 0;
  }

 private:
  z_stream s_{};
  bool ok_ = false;
};

class LibdeflateEngine : public Engine {
 public:
  LibdeflateEngine() : c_(libdeflate_alloc_compressor(1)) {}
  ~LibdeflateEngine() override { libdeflate_free_compressor(c_); }
  size_t Compress(const unsigned char* in, size_t n, unsigned char* out, size_t cap) override {
    return c_ != nullptr ? libdeflate_deflate_compress(c_, in, n, out, cap) : 0;
  }

 private:
  libdeflate_compressor* c_;
};

class IsalEngine : public Engine {
 public:
  IsalEngine() : level_buf_(ISAL_DEF_LVL1_DEFAULT) {}
  size_t Compress(const unsigned char* in, size_t n, unsigned char* out, size_t cap) override {
    isal_zstream s;
    isal_deflate_stateless_init(&s);
    s.level = 1;
    s.level_buf = level_buf_.data();
    s.level_buf_size = static_cast<uint32_t>(level_buf_.size());
    s.end_of_stream = 1;
    s.flush = NO_FLUSH;
    s.next_in = const_cast<uint8_t*>(in);
    s.avail_in = static_cast<uint32_t>(n);
    s.next_out = out;
    s.avail_out = static_cast<uint32_t>(cap);
    return isal_deflate_stateless(&s) == COMP_OK ? s.total_out : 0;
  }

 private:
  std::vector<uint8_t> level_buf_;
};

std::unique_ptr<Engine> MakeEngine(const std::string& name) {
  if (name == "zlib") return std::make_unique<ZlibEngine>();
  if (name == "libdeflate") return std::make_unique<LibdeflateEngine>();
  if (name == "isal") return std::make_unique<IsalEngine>();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: member_ceiling FILE THREADS [zlib|libdeflate|isal]\n");
    return 2;
  }
  const std::string engine = argc == 4 ? argv[3] : "zlib";
  if (!MakeEngine(engine)) {
    std::fprintf(stderr, "member_ceiling: unknown engine %s\n", engine.c_str());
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
  const size_t members = (size + kMember - 1) / kMember;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<size_t> compressed{0};
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      const std::unique_ptr<Engine> e = MakeEngine(engine);
      // Twice the member plus slack holds any level-1 member of any engine.
      std::vector<unsigned char> out(2 * kMember + 4096);
      size_t written = 0;
      for (size_t i = next++; i < members; i = next++) {
        const size_t off = i * kMember;
        const size_t n = e->Compress(data + off, std::min(kMember, size - off), out.data(), out.size());
        if (n == 0) failed = true;
        written += n;
      }
      compressed += written;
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
  std::printf("wall=%.3f cpu=%.3f mb_s=%.1f ratio=%.4f\n", wall, cpu, static_cast<double>(size) / wall / 1e6,
              static_cast<double>(compressed.load()) / static_cast<double>(size));
  return 0;
}
