// File operations on web locations (http:// and https://), over HttpClient.
//
// Existence and size use a GET of the first byte only ("bytes=0-0") rather
// than HEAD, which some servers refuse on files they serve; whole loads and
// downloads use a plain GET. Retry pauses go through HttpClient::Sleep. A 404
// or 410 answers the probe at once; other failures are retried.

#include <cerrno>
#include <cstdio>

#include "infra/storage/file_utils.h"
#include "infra/storage/http_client.h"
#include "infra/storage/internal/location.h"

namespace infra {

using storage_internal::ErrnoText;
using storage_internal::PrintOut;

namespace {

constexpr int kProbeAttempts = 5;
// The probe's pauses grow by this step: 200, 400, ... 1000 ms; the last one
// also comes before the negative answer.
constexpr int kProbePauseStepMs = 200;
constexpr int kLoadAttempts = 3;
constexpr const char* kFirstByte = "bytes=0-0";

// A server may answer the first-byte probe of an empty file with 416 and
// the file's total ("bytes */0"): the file is there and has no bytes.
bool EmptyFileReply(const HttpReply& reply) {
  return reply.code == kHttpRangeNotSatisfiable && HttpClient::ContentRangeTotal(reply.Header("content-range")) == 0u;
}

// The accepted reply to the first-byte probe, or a reply with code -1 after
// every attempt failed; then unreachable (when given) is the transport's
// reason when the last attempt got no reply at all, else empty.
HttpReply Probe(const std::string& url, std::string* unreachable = nullptr) {
  HttpRequest request;
  request.url = url;
  request.range = kFirstByte;
  HttpReply reply;
  for (int attempt = 1; attempt <= kProbeAttempts; ++attempt) {
    // A server that ignores the range sends the whole file: one byte of room
    // stops it after the headers.
    char firstByte = 0;
    reply = HttpClient::GetInto(request, &firstByte, sizeof firstByte);
    if (reply.code == kHttpOk || reply.code == kHttpPartial || EmptyFileReply(reply)) return reply;
    // The server's definite answer that the file is not there: asking again
    // cannot change it, and run-folder probes test many absent files.
    if (reply.code == kHttpNotFound || reply.code == kHttpGone) break;
    HttpClient::Sleep(kProbePauseStepMs * attempt);
  }
  if (unreachable != nullptr) *unreachable = reply.Replied() ? std::string() : reply.error;
  reply.code = -1;
  return reply;
}

// One failed attempt of a whole-body request, reported on standard output.
void ReportFailedAttempt(const std::string& url, const HttpReply& reply, const std::optional<uint64_t>& length) {
  if (!reply.Replied()) {
    PrintOut("ERROR: no reply from " + HttpClient::Masked(url) + ": " + reply.error + "\n");
  } else if (reply.code != kHttpOk) {
    PrintOut("ERROR: received code " + std::to_string(reply.code) + "\n");
  } else {
    PrintOut("ERROR: received " + std::to_string(reply.received) + " of " + std::to_string(length.value_or(0)) +
             " bytes from " + HttpClient::Masked(url) + "\n");
  }
}

// A whole body, or false after every attempt failed. A 200 reply counts only
// when its body is as long as its content-length says (a reply without that
// header counts with what arrived). A body over the whole-load limit fails at
// once.
bool LoadWhole(const std::string& url, std::string& body, uint64_t limit = kMaxWholeBodyBytes) {
  HttpRequest request;
  request.url = url;
  request.maxBody = limit;
  for (int attempt = 1; attempt <= kLoadAttempts; ++attempt) {
    const HttpReply reply = HttpClient::Get(request, &body);
    if (reply.tooLarge) {
      // The same body again would be as large: no further attempt.
      PrintOut("ERROR: " + HttpClient::TooLargeText(url, reply, limit) + "\n");
      break;
    }
    const std::string lengthText = reply.Header("content-length");
    const std::optional<uint64_t> length = HttpClient::ParseDecimal(lengthText);
    const bool complete = reply.error.empty() && (lengthText.empty() || (length && *length == reply.received));
    if (reply.code == kHttpOk && complete) return true;
    ReportFailedAttempt(url, reply, length);
  }
  body.clear();
  return false;
}

}  // namespace

bool FileUtils::FileExistsHttp(const std::string& url) { return Probe(url).Replied(); }

bool FileUtils::FileExistsHttp(const std::string& url, std::string& unreachable) {
  return Probe(url, &unreachable).Replied();
}

bool FileUtils::QueryFileSizeHttp(const std::string& url, uint64_t& size) {
  const HttpReply reply = Probe(url);
  std::optional<uint64_t> total;
  if (reply.code == kHttpPartial || reply.code == kHttpRangeNotSatisfiable) {
    total = HttpClient::ContentRangeTotal(reply.Header("content-range"));
  } else if (reply.code == kHttpOk) {
    // The server ignored the range and offered the whole file.
    total = HttpClient::ParseDecimal(reply.Header("content-length"));
  }
  size = total.value_or(0);
  return total.has_value();
}

uint64_t FileUtils::FileSizeHttp(const std::string& url) {
  uint64_t size = 0;
  return QueryFileSizeHttp(url, size) ? size : 0;
}

bool FileUtils::LoadFileInMemoryHttp(const std::string& url, std::string& contents) {
  return LoadWhole(url, contents);
}

bool FileUtils::LoadFileInMemoryHttp(const std::string& url, std::string& contents, uint64_t size) {
  if (!LoadWhole(url, contents, size)) return false;
  if (contents.size() == size) return true;
  PrintOut("ERROR: received " + std::to_string(contents.size()) + " of " + std::to_string(size) + " bytes from " +
           HttpClient::Masked(url) + "\n");
  contents.clear();
  return false;
}

bool FileUtils::FileCopyHttp(const std::string& source, const std::string& destination) {
  const int type = GetHostType(source);
  if (type != kHostHttp && type != kHostHttps) {
    PrintOut("ERROR: File " + HttpClient::Masked(source) + " not on HTTP host\n");
    return false;
  }
  if (GetHostType(destination) != kHostLocal) {
    PrintOut("ERROR: copy to destination " + HttpClient::Masked(destination) + " not supported\n");
    return false;
  }
  std::ofstream out = CreateFileLocal(destination);
  if (!out) return false;
  std::string body;
  if (!LoadWhole(source, body)) {
    // No empty file is left to pass for the copy.
    out.close();
    std::remove(storage_internal::LocalPathOf(destination).c_str());
    return false;
  }
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  if (out) out.close();
  if (!out) {
    PrintOut("ERROR: write to destination file failed: " + ErrnoText(errno) + "\n");
    return false;
  }
  return true;
}

}  // namespace infra
