/*
 * Parses the S3 service's XML reply bodies with Boost property trees, and writes the one XML
 * request body the client sends. Each parser first reads the whole text through Read, so malformed
 * XML becomes a false return instead of an exception. It then looks for its expected root element.
 * Text gives an empty string for any absent child, so a missing field never fails a parse on its
 * own; only the root element and the few checks noted below do.
 */
#include "infra/storage/s3/internal/s3_xml.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>

namespace infra {
namespace s3 {
namespace xml {

namespace {

using boost::property_tree::ptree;

// Whitespace around element text is trimmed, so values come out bare. Any exception from the
// parser is caught and turned into false.
bool Read(const std::string& body, ptree& tree) {
  try {
    std::istringstream in(body);
    boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string Text(const ptree& node, const char* name) { return node.get<std::string>(name, ""); }

}  // namespace

bool ParseError(const std::string& body, std::string& code, std::string& message) {
  ptree tree;
  if (!Read(body, tree)) return false;
  const auto error = tree.get_child_optional("Error");
  if (!error) return false;
  code = Text(*error, "Code");
  message = Text(*error, "Message");
  // A well-formed <Error> whose Code is missing or empty does not count as an error document.
  return !code.empty();
}

bool ParseLocation(const std::string& body, std::string& constraint) {
  ptree tree;
  if (!Read(body, tree)) return false;
  const auto node = tree.get_child_optional("LocationConstraint");
  if (!node) return false;
  // An empty element still succeeds, with an empty constraint; the client maps that to its default
  // region.
  constraint = node->get_value<std::string>("");
  return true;
}

bool ParseListObjectsV2(const std::string& body, ListObjectsV2Result& result) {
  ptree tree;
  if (!Read(body, tree)) return false;
  const auto root = tree.get_child_optional("ListBucketResult");
  if (!root) return false;
  // The record is cleared only once the root has been found. Children are then added to the fresh
  // record in document order.
  result = ListObjectsV2Result();
  for (const auto& [name, node] : *root) {
    if (name == "Contents") {
      ObjectSummary object;
      object.key = Text(node, "Key");
      object.eTag = Text(node, "ETag");
      try {
        // A Size that is not a number fails the whole listing instead of giving a zero size. A
        // missing Size gives 0.
        object.size = node.get<uint64_t>("Size", 0);
      } catch (const std::exception&) {
        return false;
      }
      result.contents.push_back(std::move(object));
    } else if (name == "CommonPrefixes") {
      result.commonPrefixes.push_back(Text(node, "Prefix"));
    } else if (name == "IsTruncated") {
      // Only the exact text "true" marks the listing as truncated; any other value leaves it
      // false.
      result.isTruncated = node.get_value<std::string>("") == "true";
    } else if (name == "NextContinuationToken") {
      result.nextContinuationToken = node.get_value<std::string>("");
    }
  }
  return true;
}

bool ParseCreateMultipartUpload(const std::string& body, std::string& uploadId) {
  ptree tree;
  if (!Read(body, tree)) return false;
  // Looked up by dotted path. An absent or empty UploadId counts as a failed parse.
  uploadId = tree.get<std::string>("InitiateMultipartUploadResult.UploadId", "");
  return !uploadId.empty();
}

bool ParseCompleteMultipartUpload(const std::string& body, CompleteMultipartUploadResult& result) {
  ptree tree;
  if (!Read(body, tree)) return false;
  const auto root = tree.get_child_optional("CompleteMultipartUploadResult");
  if (!root) return false;
  result.eTag = Text(*root, "ETag");
  result.location = Text(*root, "Location");
  // A missing ETag or Location leaves an empty string; only the root element is required.
  return true;
}

std::string CompleteMultipartUploadBody(const std::vector<CompletedPart>& parts) {
  ptree tree;
  ptree& root = tree.add("CompleteMultipartUpload", "");
  for (const CompletedPart& part : parts) {
    // Parts are written in the vector's order, each with its number and ETag.
    ptree& node = root.add("Part", "");
    node.add("PartNumber", part.partNumber);
    node.add("ETag", part.eTag);
  }
  std::ostringstream out;
  boost::property_tree::write_xml(out, tree);
  return out.str();
}

}  // namespace xml
}  // namespace s3
}  // namespace infra
