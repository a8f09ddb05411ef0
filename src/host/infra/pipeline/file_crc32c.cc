#include "infra/pipeline/file_crc32c.h"

#include <sys/stat.h>

#include <exception>
#include <memory>

#include "infra/crypto/crc32c.h"
#include "infra/pipeline/data_buffer.h"
#include "infra/pipeline/processor_factory.h"
#include "infra/pipeline/s3_upload.h"
#include "infra/storage/file_utils.h"

namespace infra {

namespace {

constexpr uint32_t kCrcThreads = 8;
constexpr uint32_t kCrcBuffers = 32;
constexpr uint32_t kCrcBufferSize = 1u << 20;

}  // namespace

bool ComputeFileCrc32c(const std::string& path, uint32_t& crc) {
  // The local reading stage would read a folder as an empty file.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  ReadProcessorFactory factory;
  factory.m_numThreads = kCrcThreads;
  factory.m_numBuffers = kCrcBuffers;
  // The S3 reading stage refuses buffers below the smallest multipart part.
  factory.m_bufferSize = FileUtils::GetHostType(path) == FileUtils::kHostS3 ? S3_BUF_SIZE_MIN : kCrcBufferSize;
  uint32_t running = crc;
  try {
    factory.SetInput(path, job_desc{JOB_FLAG_LAST, 0, 0});
    std::shared_ptr<DataProcessor> stage = factory.MakeShared();
    stage->UseProduceBufferManager(
        GenericBufferManager::Create("bufmgr", factory.m_outNumBuffers, factory.m_outBufferSize));
    // Buffers arrive in file order on the stage's thread.
    stage->RegisterProduceCallback([&running](ByteDataBuffer* buf, const job_desc&) {
      running = crc32c_hw(running, buf->m_data, buf->m_size);
      buf->Release();
    });
    try {
      stage->Run();
    } catch (...) {
      stage->WaitUntilFinished();
      throw;
    }
    stage->WaitUntilFinished();
    if (stage->GetState() != DataProcessor::kFinished) return false;
  } catch (const std::exception&) {
    return false;  // the stage has printed why
  }
  crc = running;
  return true;
}

}  // namespace infra
