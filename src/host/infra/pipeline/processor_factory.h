// Stage factories: build the one pipeline stage that serves a list of local
// paths or URLs, chosen by their common host type.
//
// The caller fills the list (SetInput / AddInput / SetInputs on the read
// factory, SetOutput / AddOutput on the write factory; the three ways
// exclude each other) and the public settings, then calls MakeShared. The
// read factory's stage (local asynchronous I/O "aiodl", S3 "s3dl", HTTP(S)
// "httpdl", Azure "azdl") has every job fed to it in list order; the write
// factory's stage (local "aioul", S3 "s3ul", Azure "azul") is given the
// first output. Neither stage is started nor given a buffer manager: after
// MakeShared, m_outNumBuffers and m_outBufferSize say what manager the
// caller should make for it (the write factory leaves them unchanged for a
// local output).
//
// Every list of the same host type is served, HTTP and HTTPS apart; an empty
// list, mixed or unknown locations and FIFOs are refused ("Mixed or
// unrecognized file location"). Refusals are infrastructure errors
// (assertion text, "INFRA error: " on standard output, InfraException) and
// leave the job list as it was. MakeShared does not change the list: a
// second call builds a second, independent stage.
//
// A factory is used by one thread at a time and takes no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/pipeline/buffer_processors.h"
#include "infra/pipeline/data_processor.h"
#include "infra/pipeline/job_queue.h"

namespace infra {

class ProcessorFactory {
 public:
  struct job {
    std::string name;  // local path or URL
    job_desc desc;     // handed to the stage unchanged with the name
  };

  // Local files get 4 MiB buffers, S3 and HTTP(S) transfers 16 MiB ones,
  // unless the caller asks for a size.
  static constexpr uint32_t kDefaultLocalBufferSize = 4u << 20;
  static constexpr uint32_t kDefaultRemoteBufferSize = 16u << 20;

  // Makes the list exactly this one job.
  ProcessorFactory& SetJob(const std::string& name, const job_desc& desc);
  // Appends one job to a list built by AddJob.
  ProcessorFactory& AddJob(const std::string& name, const job_desc& desc);
  // One job per name with the same descriptor, the last one flagged
  // JOB_FLAG_LAST.
  ProcessorFactory& SetJobs(const std::vector<std::string>& names, const job_desc& desc);

  // The host type every job shares; 0 for an empty or mixed list.
  [[nodiscard]] int GetHostType() const;

  virtual std::shared_ptr<DataProcessor> MakeShared() = 0;

  bool m_addingJobs = false;
  std::vector<job> m_jobs;
  uint32_t m_numBuffers = 0;     // 0: the factory chooses
  uint32_t m_bufferSize = 0;     // 0: the factory or the stage chooses
  uint32_t m_outNumBuffers = 0;  // result of MakeShared
  uint32_t m_outBufferSize = 0;  // result of MakeShared
  uint32_t m_numThreads = 0;     // 0 means 1

 protected:
  ProcessorFactory() = default;
  ~ProcessorFactory() = default;
  ProcessorFactory(const ProcessorFactory&) = default;
  ProcessorFactory& operator=(const ProcessorFactory&) = default;

  // The common host type, refused unless it is one of the served ones
  // (a bit per host type).
  [[nodiscard]] int ServedHostType(unsigned servedMask) const;
  [[nodiscard]] uint32_t Threads() const { return m_numThreads == 0 ? 1 : m_numThreads; }
  [[nodiscard]] uint32_t DefaultBufferCount() const { return m_numBuffers == 0 ? 2 * Threads() : m_numBuffers; }
  // The S3 stages' buffer size: the requested one (at least 5 MiB), or 16 MiB.
  [[nodiscard]] uint32_t S3BufferSize() const;
};

class ReadProcessorFactory : public ProcessorFactory {
 public:
  ReadProcessorFactory& SetInput(const std::string& name, const job_desc& desc) {
    SetJob(name, desc);
    return *this;
  }
  ReadProcessorFactory& AddInput(const std::string& name, const job_desc& desc) {
    AddJob(name, desc);
    return *this;
  }
  ReadProcessorFactory& SetInputs(const std::vector<std::string>& names, const job_desc& desc) {
    SetJobs(names, desc);
    return *this;
  }

  // The reading stage with every job fed to it.
  std::shared_ptr<DataProcessor> MakeShared() override;
};

class WriteProcessorFactory : public ProcessorFactory {
 public:
  WriteProcessorFactory& SetOutput(const std::string& name, const job_desc& desc = job_desc{}) {
    SetJob(name, desc);
    return *this;
  }
  WriteProcessorFactory& AddOutput(const std::string& name, const job_desc& desc = job_desc{}) {
    AddJob(name, desc);
    return *this;
  }
  WriteProcessorFactory& SetOutputMime(const std::string& mime) {
    m_outputMime = mime;
    return *this;
  }

  std::shared_ptr<DataProcessor> MakeShared() override { return MakeWriter(); }
  // The same stage through the interface it is fed by (WriteBuffer).
  [[nodiscard]] std::shared_ptr<BufferWriteProcessor> MakeWriter();

  std::string m_outputMime;  // empty: "application/octet-stream"
  bool m_force = false;      // overwrite an existing Azure blob
};

}  // namespace infra
