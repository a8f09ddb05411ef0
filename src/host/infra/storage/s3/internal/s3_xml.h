// Readers of the S3 service's XML replies. Each takes the reply body as it
// came and fills its record; false (with nothing promised about the record)
// when the text is not the expected document. Never throws.
#pragma once

#include <string>

#include "infra/storage/s3/s3_client.h"

namespace infra {
namespace s3 {
namespace xml {

// <Error><Code>..</Code><Message>..</Message></Error>: code and message.
[[nodiscard]] bool ParseError(const std::string& body, std::string& code, std::string& message);
// <LocationConstraint>region</LocationConstraint> (empty for the default region).
[[nodiscard]] bool ParseLocation(const std::string& body, std::string& constraint);
[[nodiscard]] bool ParseListObjectsV2(const std::string& body, ListObjectsV2Result& result);
[[nodiscard]] bool ParseCreateMultipartUpload(const std::string& body, std::string& uploadId);
[[nodiscard]] bool ParseCompleteMultipartUpload(const std::string& body, CompleteMultipartUploadResult& result);
// The <CompleteMultipartUpload> request body.
[[nodiscard]] std::string CompleteMultipartUploadBody(const std::vector<CompletedPart>& parts);

}  // namespace xml
}  // namespace s3
}  // namespace infra
