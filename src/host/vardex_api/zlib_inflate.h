// zlib stream machinery for compressed inputs.
//
// zlib_sharedthreads: a pool where few threads serve many streams (jobs).
// Each job connects an input BufferQueue of compressed buffers to an output
// BufferQueue of inflated (or, for a deflate pool, gzip-compressed) buffers.
// A pool thread steps its share of the jobs in turn, polling the queues with
// their non-blocking availability tests, so one stalled stream never holds up
// the others; it sleeps 18 ms only after a pass in which nothing moved.
//
// What a consumer of an inflate job's output may rely on: the output is the
// concatenation of the inflated bytes of every gzip member of the input, in
// order; every output buffer before the last is full; the last one carries
// the end flag with tag 0 on a normal end, or tag 1 after a failure when
// errors are not reported (with reportErrors a failure throws on the pool
// thread instead, which ends the process). A consumed input buffer goes back
// to the input queue when the job takes the next one or its stream ends.
// An input whose last member ends exactly at a buffer boundary, followed by
// an empty final buffer, ends normally.
//
// Jobs are added before zlib_sharedthreads_startjobs and not after. Each job
// belongs to exactly one pool thread.
//
// zlib_inflate_inthread_inline inflates exactly one gzip member from one
// buffer into another in the calling thread; it keeps no shared state.
// Members with a plain header go through ISA-L's inflate first (two to
// three times zlib's speed); whatever it does not accept goes through zlib,
// so results and messages are zlib's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

class BufferQueue;

enum zlib_next_op { Continue = 0, NeedInput = 1, NeedOutput = 2, NeedBoth = 3, StreamEnd = 4, Closed = 5, Failed = 6 };

// One zlib stream with the context of its messages. Inflate accepts the gzip
// wrapper only; deflate writes gzip at level 1.
class GzOperation {
 public:
  explicit GzOperation(bool inflate) : m_inflate(inflate) {}
  virtual ~GzOperation();
  GzOperation(const GzOperation&) = delete;
  GzOperation& operator=(const GzOperation&) = delete;

  // Sets up the stream; false (with the message when reporting) on failure.
  [[nodiscard]] bool Init();
  // Ends the stream; false (with the message when reporting) on failure.
  [[nodiscard]] bool End();
  bool is_inflate() const { return m_inflate; }
  // Prints the "zlib error ..." line for stage when errors are reported.
  void Report(const char* stage, int code);

  z_stream strm{};
  bool reportErrors = false;
  std::string name;
  bool initialized = false;
  // Inflate: some input of the current member has been consumed.
  bool memberStarted = false;

 private:
  const bool m_inflate;
};

class GzInflateOperation : public GzOperation {
 public:
  GzInflateOperation() : GzOperation(true) {}
};

class GzDeflateOperation : public GzOperation {
 public:
  GzDeflateOperation() : GzOperation(false) {}
};

// One zlib call over [inPos, inEnd) into [outPos, outEnd); advances both
// positions and says what the stream needs next.
zlib_next_op zlib_impl_step(GzOperation& op, uint8_t* in, uint8_t* inEnd, uint8_t* out, uint8_t* outEnd, bool last,
                            uint8_t*& inPos, uint8_t*& outPos);

template <typename Op>
struct zlib_file_info_t {
  Op operation;
  uint8_t* inStart = nullptr;
  uint8_t* inEnd = nullptr;
  uint8_t* inPos = nullptr;
  uint8_t* outStart = nullptr;
  uint8_t* outEnd = nullptr;
  uint8_t* outPos = nullptr;
  bool inLast = false;
  zlib_next_op state = NeedBoth;
  BufferQueue* inQueue = nullptr;
  BufferQueue* outQueue = nullptr;
  std::string name;
};

struct zlib_sharedthreads {
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<zlib_file_info_t<GzInflateOperation>>> inflateJobs;
  std::vector<std::unique_ptr<zlib_file_info_t<GzDeflateOperation>>> deflateJobs;
  bool kind = true;  // true: inflate pool
  std::atomic<bool> interrupted{false};
};

zlib_sharedthreads* zlib_sharedthreads_inflate_init();
zlib_sharedthreads* zlib_sharedthreads_deflate_init();
void zlib_sharedthreads_addjob(zlib_sharedthreads* pool, BufferQueue& in, BufferQueue& out, const std::string& name);
// Starts min(n, jobs) threads, thread i serving range_for_thread's share i.
void zlib_sharedthreads_startjobs(zlib_sharedthreads* pool, int n, bool reportErrors);
// Every thread ends at its next idle sleep.
void zlib_sharedthreads_interrupt(zlib_sharedthreads* pool);
// Joins the threads and deletes the pool.
void zlib_sharedthreads_deinit(zlib_sharedthreads* pool);

// 0 when [in, inEnd) holds exactly one complete gzip member whose inflated
// bytes fit into [out, outEnd); 1 otherwise. outBytes gets the inflated
// count in both cases. The flag pointer is not used.
[[nodiscard]] int zlib_inflate_inthread_inline(uint8_t* in, uint8_t* inEnd, uint8_t* out, uint8_t* outEnd,
                                               uint64_t& outBytes, const std::string& name, const bool* unused,
                                               bool reportErrors);

// One whole stream in the calling thread (registered as "zlib-inthread");
// 0 on success, 1 on failure. A set cancel flag ends the stream early.
[[nodiscard]] int zlib_inflate(BufferQueue& in, BufferQueue& out, const std::string& name, const bool* cancel,
                               bool reportErrors);
[[nodiscard]] int zlib_deflate(BufferQueue& in, BufferQueue& out, const std::string& name, const bool* cancel,
                               bool reportErrors);
