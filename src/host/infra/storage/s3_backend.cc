// S3 operations of FileUtils over the S3 client (s3/s3_client.h).
//
// Every operation splits its location into bucket (the first path segment)
// and key (the rest), looks the bucket's region up, and sends its request
// with a client made for that region; nothing is kept between calls. A run
// folder below a key prefix ("s3://bucket/some/prefix/run") is addressed the
// same way as one at a bucket's root.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "infra/debug/replay_config.h"
#include "infra/storage/dir_iterator.h"
#include "infra/storage/file_utils.h"
#include "infra/storage/http_client.h"
#include "infra/storage/internal/location.h"
#include "infra/storage/internal/remote_iterators.h"
#include "infra/storage/s3/s3_client.h"
#include "infra/util/vardex_exception.h"

namespace infra {

using storage_internal::ErrnoText;
using storage_internal::PrintErr;
using storage_internal::PrintOut;

std::string g_s3region = s3::ClientConfiguration::kDefaultRegion;
std::string g_aws_s3_sse;

namespace {

// Source unit and line the storage layer's raised errors name; fixed, so the
// text users see does not change when code moves.
constexpr const char* kStorageUnit = "src/host/infra/storage/infra_filesystem_utils";
constexpr int kLocationErrorLine = 1201;
constexpr int kErrorCodeLine = 1265;
// The location lookup is tried this many times in a row, without a pause.
constexpr int kLocationAttempts = 5;
// Host name of the service's global endpoint, named in the redirect advice
// of GetRemoteError.
constexpr const char* kGlobalEndpointHost = "s3.amazonaws.com";
constexpr const char* kFirstByte = "bytes=0-0";

[[noreturn]] void Raise(int line, const std::string& text) { infra_raise_(kStorageUnit, line, text); }

// Bucket and key of a location with or without "s3://"; false when there is
// no key. Nothing is printed.
bool SplitQuiet(const std::string& location, std::string& bucket, std::string& key) {
  const std::string prefix = g_hosttype_str[FileUtils::kHostS3];
  const std::string path = StringStartsWith(location, prefix) ? location.substr(prefix.size()) : location;
  const size_t slash = path.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return false;
  bucket = path.substr(0, slash);
  key = path.substr(slash + 1);
  return true;
}

// A client for the bucket's region; raises when the region cannot be had.
s3::Client ObjectClient(const std::string& bucket) {
  std::string region;
  if (!FileUtils::GetBucketLocation(bucket, region)) Raise(kLocationErrorLine, "Bucket " + bucket + " error retrieving location");
  s3::ClientConfiguration config = s3::EnvironmentConfiguration();
  config.region = region;
  return s3::Client(config);
}

std::string ReadLocalFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ok = !in.bad();
  return data;
}

// The ListObjectsV2 call of the S3 directory iterator, on a client made from
// the environment's configuration (no region lookup).
class S3ListClientImpl : public S3ListClient {
 public:
  S3ListClientImpl() : m_client(s3::EnvironmentConfiguration()) {}
  S3ListObjectsOutcome ListObjectsV2(const S3ListObjectsRequest& request) override {
    s3::ListObjectsV2Request list;
    list.bucket = request.bucket;
    list.prefix = request.prefix;
    list.delimiter = request.delimiter;
    list.continuationToken = request.continuationToken;
    const auto outcome = m_client.ListObjectsV2(list);
    S3ListObjectsOutcome result;
    result.success = outcome.IsSuccess();
    if (!result.success) return result;
    for (const auto& object : outcome.GetResult().contents) result.keys.push_back(object.key);
    result.truncated = outcome.GetResult().isTruncated;
    result.nextContinuationToken = outcome.GetResult().nextContinuationToken;
    return result;
  }

 private:
  s3::Client m_client;
};

// Replay records reach a remote destination through the S3 upload.
bool CopyReplayRecord(const std::string& localFile, const std::string& destination) {
  return FileUtils::CopyToRemoteLocationIfNecessary(localFile, destination);
}

struct RemoteCopyInstaller {
  RemoteCopyInstaller() { ReplayConfig::SetRemoteCopy(&CopyReplayRecord); }
} g_remoteCopyInstaller;

}  // namespace

std::shared_ptr<S3ListClient> storage_internal::MakeS3ListClient() { return std::make_shared<S3ListClientImpl>(); }

void FileUtils::SetAwsS3Region(std::string region) {
  g_s3region = std::move(region);
  PrintOut("SetAwsS3Region(" + g_s3region + ")\n");
}

std::string FileUtils::GetAwsS3Region() { return g_s3region; }

bool FileUtils::SetServerSideEncryption(const std::string& kind) {
  g_aws_s3_sse = s3::IsKnownServerSideEncryption(kind) ? kind : std::string();
  return true;
}

bool FileUtils::GetBucketLocation(const std::string& bucket, std::string& region) {
  s3::ClientConfiguration config = s3::EnvironmentConfiguration();
  config.region = g_s3region;
  config.useVirtualAddressing = false;
  config.maxAttempts = 1;  // the attempts are counted here
  const s3::Client client(config);
  s3::Error error;
  for (int attempt = 1; attempt <= kLocationAttempts; ++attempt) {
    const auto outcome = client.GetBucketLocation(bucket);
    if (outcome.IsSuccess()) {
      region = outcome.GetResult();
      return true;
    }
    error = outcome.GetError();
  }
  PrintErr("Error retrieving bucket location : " + bucket + "\n");
  PrintErr("  exception : " + error.exceptionName + "\n");
  PrintErr("  message   : " + error.message + "\n");
  return false;
}

bool FileUtils::FileExistsS3(const std::string& location) {
  std::string bucket;
  std::string key;
  if (!SplitQuiet(location, bucket, key)) return false;
  return ObjectClient(bucket).HeadObject({bucket, key, "", {}}).IsSuccess();
}

uint64_t FileUtils::FileSizeS3(const std::string& location) {
  std::string bucket;
  std::string key;
  if (!SplitQuiet(location, bucket, key)) return 0;
  const auto outcome = ObjectClient(bucket).HeadObject({bucket, key, "", {}});
  return outcome.IsSuccess() ? outcome.GetResult().contentLength : 0;
}

bool FileUtils::DirectoryExistsS3(const std::string& location) {
  const std::string prefix = g_hosttype_str[kHostS3];
  std::string path = StringStartsWith(location, prefix) ? location.substr(prefix.size()) : location;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty() || path[0] == '/') return false;
  const size_t slash = path.find('/');
  const std::string bucket = path.substr(0, slash);
  const s3::Client client = ObjectClient(bucket);
  if (slash == std::string::npos) return client.HeadBucket(bucket).IsSuccess();
  // Listed below the folder's own prefix (ending in "/"): listed as a bare
  // prefix, a sibling such as "run-2/" or "run.bak" sorts before "run/" and
  // would fill the one-key page.
  s3::ListObjectsV2Request request;
  request.bucket = bucket;
  request.prefix = path.substr(slash + 1) + "/";
  request.delimiter = "/";
  request.maxKeys = 1;
  const auto outcome = client.ListObjectsV2(request);
  if (!outcome.IsSuccess()) return false;
  const auto& result = outcome.GetResult();
  const auto below = [&request](const std::string& key) { return key.rfind(request.prefix, 0) == 0; };
  return std::any_of(result.commonPrefixes.begin(), result.commonPrefixes.end(), below) ||
         std::any_of(result.contents.begin(), result.contents.end(),
                     [&below](const s3::ObjectSummary& object) { return below(object.key); });
}

bool FileUtils::LoadFileInMemoryS3(const std::string& url, std::string& contents) {
  return LoadFileInMemoryS3(url, contents, 0);
}

// size 0: the object as its reply announces it, within the request's
// default body limit; otherwise exactly size bytes, taken as they arrive
// and never allocated from the announced size (a longer body fails).
bool FileUtils::LoadFileInMemoryS3(const std::string& url, std::string& contents, uint64_t size) {
  std::string bucket;
  std::string key;
  if (!DecomposeS3(url, bucket, key)) return false;
  s3::GetObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  request.maxBody = size;
  auto outcome = ObjectClient(bucket).GetObject(request);
  if (!outcome.IsSuccess()) {
    PrintOut("S3 get object failed with error " + std::to_string(outcome.GetError().TypeNumber()) + ": " +
             outcome.GetError().message + "\n");
    return false;
  }
  contents = std::move(outcome.GetResult().body);
  const uint64_t expected = size != 0 ? size : outcome.GetResult().contentLength;
  if (contents.size() != expected) {
    PrintOut("ERROR: S3 get object size mismatch for " + bucket + "::" + key + ": " +
             std::to_string(contents.size()) + "!=" + std::to_string(expected) + "\n");
    return false;
  }
  return true;
}

bool FileUtils::CreateFileWithContentsS3(const std::string& url, const void* data, uint64_t size) {
  std::string bucket;
  std::string key;
  if (!DecomposeS3(url, bucket, key)) return false;
  s3::PutObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  request.data = data;
  request.size = size;
  request.serverSideEncryption = g_aws_s3_sse;
  const auto outcome = ObjectClient(bucket).PutObject(request);
  if (!outcome.IsSuccess()) {
    PrintOut("S3 put object failed with error " + std::to_string(outcome.GetError().TypeNumber()) + "\n");
  }
  return outcome.IsSuccess();
}

bool FileUtils::FileCopyLocalToS3(const std::string& source, const std::string& destination) {
  std::string bucket;
  std::string key;
  if (!DecomposeS3(destination, bucket, key)) return false;
  const s3::Client client = ObjectClient(bucket);
  bool readable = false;
  const std::string data = ReadLocalFile(source, readable);
  if (!readable) {
    PrintOut("Unable to open local file " + source + ": " + ErrnoText(errno) + "\n");
    return false;
  }
  s3::PutObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  request.data = data.data();
  request.size = data.size();
  request.serverSideEncryption = g_aws_s3_sse;
  const auto outcome = client.PutObject(request);
  if (!outcome.IsSuccess()) {
    PrintOut("ERROR: S3 put object failed with error " + std::to_string(outcome.GetError().TypeNumber()) + ": " +
             outcome.GetError().message + "\n");
    return false;
  }
  return true;
}

bool FileUtils::FileCopyS3(const std::string& source, const std::string& destination) {
  if (GetHostType(source) != kHostS3) {
    PrintOut("ERROR: File " + source + " not in S3\n");
    return false;
  }
  if (GetHostType(destination) != kHostLocal) {
    PrintOut("ERROR: copy to non-local destination " + HttpClient::Masked(destination) + " not supported\n");
    return false;
  }
  std::string bucket;
  std::string key;
  if (!DecomposeS3(source, bucket, key)) return false;
  const s3::Client client = ObjectClient(bucket);
  const std::string path = storage_internal::LocalPathOf(destination);
  std::ofstream out = CreateFileLocal(path);
  if (!out) return false;
  s3::GetObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  const auto outcome = client.GetObject(request);
  if (!outcome.IsSuccess()) {
    PrintOut("S3 get object failed with error " + std::to_string(outcome.GetError().TypeNumber()) + ": " +
             outcome.GetError().message + "\n");
    // No empty file is left to pass for the copy.
    out.close();
    std::remove(path.c_str());
    return false;
  }
  const std::string& body = outcome.GetResult().body;
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.close();
  if (!out) {
    PrintOut("S3 get object failed with write error: " + ErrnoText(errno) + "\n");
    return false;
  }
  return true;
}

int FileUtils::GetErrorCode(const std::string& location, int hostType) {
  const int type = hostType == kHostUnknown ? GetHostType(location) : hostType;
  switch (type) {
    case kHostS3: {
      std::string bucket;
      std::string key;
      if (!SplitQuiet(location, bucket, key)) {
        bucket = location.substr(std::string(g_hosttype_str[kHostS3]).size());
        key.clear();
      }
      const auto outcome = ObjectClient(bucket).HeadObject({bucket, key, "", {}});
      // A success has no error reply code: the service's 200 is named.
      if (outcome.IsSuccess()) Raise(kErrorCodeLine, "Expected a bad response, instead received " + std::to_string(kHttpOk));
      return static_cast<int>(outcome.GetError().responseCode);
    }
    case kHostHttp:
    case kHostHttps: {
      HttpRequest request;
      request.url = location;
      request.range = kFirstByte;
      char firstByte = 0;
      const HttpReply reply = HttpClient::GetInto(request, &firstByte, sizeof firstByte);
      if (!reply.Replied()) return -1;
      if (reply.code == kHttpOk || reply.code == kHttpPartial) {
        Raise(kErrorCodeLine, "Expected a bad response, instead received " + std::to_string(reply.code));
      }
      return static_cast<int>(reply.code);
    }
    case kHostAzure:
      return -1;
    default:
      Raise(kErrorCodeLine, "Invalid host type for a call to GetErrorCode()");
  }
}

void FileUtils::GetRemoteError(const std::string& location, int code, std::ostringstream& out) {
  if (code == -1) {
    out << "ERROR: Could not resolve host: " << location << "; Name or service not known\n";
    return;
  }
  const std::string plain =
      "ERROR: " + std::to_string(code) + " Remote file is not accessible " + location + "\n";
  const int type = GetHostType(location);
  if (type == kHostHttp || type == kHostHttps) {
    const size_t authorityStart = location.find("://") + 3;
    const size_t pathStart = location.find('/', authorityStart);
    const std::string authority = location.substr(authorityStart, pathStart - authorityStart);
    if (code >= 300 && code <= 399 && StringStartsWith(authority, kGlobalEndpointHost)) {
      // Path-style URL "/bucket/key": the advice addresses the same object
      // virtual-host style, so the bucket leaves the path.
      const std::string path = storage_internal::UrlPath(location);
      const std::string rest = path.empty() ? std::string() : path.substr(1);
      const size_t slash = rest.find('/');
      const std::string bucket = rest.substr(0, slash);
      const std::string key = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
      out << "ERROR: " << code << " Retry using https://" << bucket << "." << kGlobalEndpointHost << "/" << key
          << "\n";
      return;
    }
    out << plain;
  } else if (type == kHostS3) {
    out << plain;
  }
}

}  // namespace infra
