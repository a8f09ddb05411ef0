// Feeds arbitrary text to the readers of the S3 service's XML replies (error
// documents, bucket location, listing pages, multipart replies). None may
// crash or throw; a listing page read as valid keeps its invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "infra/storage/s3/internal/s3_xml.h"

namespace xml = infra::s3::xml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string code;
  std::string message;
  if (xml::ParseError(text, code, message) && code.empty()) std::abort();
  std::string constraint;
  (void)xml::ParseLocation(text, constraint);
  infra::s3::ListObjectsV2Result page;
  if (xml::ParseListObjectsV2(text, page) && !page.isTruncated && !page.nextContinuationToken.empty() &&
      text.find("NextContinuationToken") == std::string::npos) {
    std::abort();
  }
  std::string uploadId;
  if (xml::ParseCreateMultipartUpload(text, uploadId) && uploadId.empty()) std::abort();
  infra::s3::CompleteMultipartUploadResult done;
  (void)xml::ParseCompleteMultipartUpload(text, done);
  return 0;
}
