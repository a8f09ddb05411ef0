/*
 * Builds the reading or writing stage for a list of locations. Jobs are collected either by
 * SetJob, by AddJob calls, or by SetJobs, and all of them must share one host type that the chosen
 * side serves. The matching stage is created, given the factory's thread count and buffer
 * settings, and its resulting buffer count and size are written to m_outNumBuffers and
 * m_outBufferSize for the caller. A read stage has every job fed to its input queue before it is
 * returned; a write stage has its output set from the first job's name. Misuse of the job-setting
 * calls, or mixed or unserved locations, raises a pipeline failure.
 */
#include "infra/pipeline/processor_factory.h"

#include <algorithm>
#include <iostream>

#include "infra/pipeline/aio_stages.h"
#include "infra/pipeline/azure_stages.h"
#include "infra/pipeline/http_download.h"
#include "infra/pipeline/internal/checks.h"
#include "infra/pipeline/s3_download.h"
#include "infra/pipeline/s3_upload.h"
#include "infra/storage/file_utils.h"

namespace infra {

using pipeline_internal::kIntfUnit;

namespace {

// Host type n becomes bit 1 << n, so a served set is a bitwise OR of bits and a membership test is
// one AND.
constexpr unsigned Bit(int hostType) { return 1u << hostType; }

constexpr unsigned kReadServed = Bit(FileUtils::kHostLocal) | Bit(FileUtils::kHostS3) | Bit(FileUtils::kHostHttp) |
                                 Bit(FileUtils::kHostHttps) | Bit(FileUtils::kHostAzure);
constexpr unsigned kWriteServed = Bit(FileUtils::kHostLocal) | Bit(FileUtils::kHostS3) | Bit(FileUtils::kHostAzure);

// Input depth of the reading stages (their own), raised so that a long list
// of jobs fits before the stage runs.
constexpr uint32_t kReadInputDepth = 10;

}  // namespace

// Allowed only on an empty list outside adding mode. After SetJob, any AddJob raises, because the
// list is then non-empty and not in adding mode.
ProcessorFactory& ProcessorFactory::SetJob(const std::string& name, const job_desc& desc) {
  if (!m_jobs.empty()) PIPE_FAIL(kIntfUnit, 110, "Jobs already set, now adding ", name);
  if (m_addingJobs) PIPE_FAIL(kIntfUnit, 111, "Jobs being added, now trying to set");
  m_jobs.push_back(job{name, desc});
  return *this;
}

// The first call on an empty list switches to adding mode. AddJob followed by AddJob works; SetJob
// followed by AddJob raises.
ProcessorFactory& ProcessorFactory::AddJob(const std::string& name, const job_desc& desc) {
  if (m_jobs.empty()) {
    m_addingJobs = true;
  } else if (!m_addingJobs) {
    PIPE_FAIL(kIntfUnit, 121, "Jobs being added, now trying to set");
  }
  m_jobs.push_back(job{name, desc});
  return *this;
}

ProcessorFactory& ProcessorFactory::SetJobs(const std::vector<std::string>& names, const job_desc& desc) {
  // The first name is used only in messages. An empty list adds no jobs.
  const std::string first = names.empty() ? std::string() : names.front();
  if (!m_jobs.empty()) PIPE_FAIL(kIntfUnit, 130, "Jobs already set, now adding ", first, "...");
  if (m_addingJobs) PIPE_FAIL(kIntfUnit, 131, "Jobs being added, now trying to set");
  // The loop copies desc to every job, so a caller-given last flag is allowed only for a single
  // name.
  if ((desc.flags & JOB_FLAG_LAST) != 0 && names.size() > 1) {
    PIPE_FAIL(kIntfUnit, 132, "JOB_FLAG_LAST set on non-last job ", first);
  }
  m_jobs.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    job_desc d = desc;
    // For names a, b and c, only c carries JOB_FLAG_LAST.
    if (i + 1 == names.size()) d.flags |= JOB_FLAG_LAST;
    m_jobs.push_back(job{names[i], d});
  }
  return *this;
}

int ProcessorFactory::GetHostType() const {
  // Returns unknown for an empty list or when any job differs, for example one S3 job and one
  // local job.
  if (m_jobs.empty()) return FileUtils::kHostUnknown;
  const int first = FileUtils::GetHostType(m_jobs.front().name);
  for (const job& j : m_jobs) {
    if (FileUtils::GetHostType(j.name) != first) return FileUtils::kHostUnknown;
  }
  return first;
}

int ProcessorFactory::ServedHostType(unsigned servedMask) const {
  const int host = GetHostType();
  // The range check keeps the shift in Bit within bounds. The mask check rejects, for example, an
  // HTTP output, because kWriteServed lacks the HTTP bits.
  if (host <= FileUtils::kHostUnknown || host > FileUtils::kHostAzure || (servedMask & Bit(host)) == 0) {
    PIPE_FAIL(kIntfUnit, 200, "Mixed or unrecognized file location");
  }
  return host;
}

uint32_t ProcessorFactory::S3BufferSize() const {
  // A size of 0 selects the remote default; a nonzero size below S3_BUF_SIZE_MIN raises; anything
  // else is used as given.
  if (m_bufferSize == 0) return kDefaultRemoteBufferSize;
  if (m_bufferSize < S3_BUF_SIZE_MIN) {
    PIPE_FAIL(kIntfUnit, 210, "Buffer size for S3 must be at least ", S3_BUF_SIZE_MIN, " got ", m_bufferSize);
  }
  return m_bufferSize;
}

std::shared_ptr<DataProcessor> ReadProcessorFactory::MakeShared() {
  const int host = ServedHostType(kReadServed);
  const uint32_t threads = Threads();
  const uint32_t count = DefaultBufferCount();
  std::shared_ptr<DataProcessor> stage;
  switch (host) {
    case FileUtils::kHostLocal: {
      auto aio = std::make_shared<AioReadProcessor>("aiodl");
      aio->SetNumThreads(threads);
      m_outNumBuffers = count;
      // The local reader's buffers are not sized by the stage, so count and size are recorded
      // here, with 0 replaced by the local default.
      m_outBufferSize = m_bufferSize == 0 ? kDefaultLocalBufferSize : m_bufferSize;
      stage = aio;
      break;
    }
    case FileUtils::kHostAzure: {
      auto az = std::make_shared<AzureDownloadProcessor>("azdl");
      az->SetNumThreads(threads);
      // The raw size is passed on, 0 included, and the values the stage settled on are read back.
      az->ConfigureBuffers(m_bufferSize, count);
      m_outNumBuffers = az->GetNumBuffers();
      m_outBufferSize = az->GetBufferSize();
      stage = az;
      break;
    }
    case FileUtils::kHostS3: {
      auto s3 = std::make_shared<S3DownloadProcessor>("s3dl");
      s3->SetNumThreads(threads);
      s3->ConfigureBuffers(S3BufferSize(), count);
      m_outNumBuffers = s3->GetNumBuffers();
      m_outBufferSize = s3->GetBufferSize();
      stage = s3;
      break;
    }
    // Only HTTP and HTTPS reach here, since ServedHostType has already rejected everything outside
    // kReadServed.
    default: {  // HTTP and HTTPS
      auto http = std::make_shared<HttpDownloadProcessor>("httpdl");
      // The thread count is set before ConfigureBuffers, as the HTTP stage requires.
      http->SetNumThreads(threads);
      http->ConfigureBuffers(m_bufferSize == 0 ? kDefaultRemoteBufferSize : m_bufferSize, count);
      m_outNumBuffers = http->GetNumBuffers();
      m_outBufferSize = http->GetBufferSize();
      stage = http;
      break;
    }
  }
  // The stage is not running yet: its queue must hold every job, or feeding
  // would wait for ever.
  stage->SetInputDepth(std::max<uint32_t>(kReadInputDepth, static_cast<uint32_t>(m_jobs.size())));
  // With 3 jobs the depth is 10; with 25 jobs it is 25, so no FeedJob waits.
  for (const job& j : m_jobs) stage->FeedJob(j.name, j.desc);
  return stage;
}

std::shared_ptr<BufferWriteProcessor> WriteProcessorFactory::MakeWriter() {
  const int host = ServedHostType(kWriteServed);
  const uint32_t threads = Threads();
  // An empty output type falls back to MIME_BINDATA.
  const std::string& mime = m_outputMime.empty() ? std::string(MIME_BINDATA) : m_outputMime;
  switch (host) {
    case FileUtils::kHostLocal: {
      auto aio = std::make_shared<AioWriteProcessor>("aioul");
      aio->SetNumThreads(threads);
      // The local writer needs exactly one output name.
      if (m_jobs.size() > 1) PIPE_FAIL(kIntfUnit, 310, "Too many outputs specified for AIO");
      if (m_jobs.empty()) PIPE_FAIL(kIntfUnit, 311, "No output specified for AIO");
      if (!aio->SetOutput(m_jobs.front().name)) PIPE_FAIL(kIntfUnit, 312, "Could not SetOutput.: ", m_jobs.front().name);
      return aio;
    }
    case FileUtils::kHostAzure: {
      auto az = std::make_shared<AzureUploadProcessor>("azul");
      az->SetNumThreads(threads);
      az->ConfigureBuffers(m_bufferSize, DefaultBufferCount());
      m_outNumBuffers = az->GetNumBuffers();
      m_outBufferSize = az->GetBufferSize();
      az->SetContentsType(mime);
      const std::string& name = m_jobs.front().name;
      // SetOutput is passed m_force; a false result is reported as an existing output, with a hint
      // to pass --force.
      if (!az->SetOutput(name, m_force, std::cout)) {
        PIPE_FAIL(kIntfUnit, 320, "Could not SetOutput.: ", name, " exists",
                  " Pass --force to overwrite.");
      }
      return az;
    }
    // Only S3 reaches here, since ServedHostType has already rejected everything outside
    // kWriteServed.
    default: {  // S3
      auto s3 = std::make_shared<S3UploadProcessor>("s3ul");
      s3->SetNumThreads(threads);
      s3->ConfigureBuffers(S3BufferSize(), DefaultBufferCount());
      m_outNumBuffers = s3->GetNumBuffers();
      m_outBufferSize = s3->GetBufferSize();
      s3->SetContentsType(mime);
      // As with the local writer, exactly one output is required, but here the check comes after
      // the stage is configured.
      if (m_jobs.size() > 1) PIPE_FAIL(kIntfUnit, 330, "Too many outputs specified for S3");
      if (m_jobs.empty()) PIPE_FAIL(kIntfUnit, 331, "No output specified for S3");
      if (!s3->SetOutput(m_jobs.front().name)) PIPE_FAIL(kIntfUnit, 332, "Could not SetOutput.: ", m_jobs.front().name);
      return s3;
    }
  }
}

}  // namespace infra
