// Request signing against the published Signature Version 4 examples: the
// general test suite (service "service", 2015-08-30) and the S3 examples
// (bucket "examplebucket", 2013-05-24).

#include "infra/storage/s3/sigv4.h"

#include <gtest/gtest.h>

#include <ctime>

namespace infra {
namespace s3 {
namespace {

std::time_t Utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

struct Vector {
  const char* name;
  SigningRequest request;
  SigningKeys keys;
  SigningScope scope;
  const char* signedHeaders;
  const char* signature;
};

const SigningKeys kSuiteKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const SigningKeys kS3Keys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};

TEST(SigV4, PublishedExamples) {
  const SigningScope suite{"us-east-1", "service", Utc(2015, 8, 30, 12, 36, 0)};
  const SigningScope s3{"us-east-1", "s3", Utc(2013, 5, 24, 0, 0, 0)};
  const std::string suiteDate = "20150830T123600Z";
  const std::string s3Date = "20130524T000000Z";
  const Vector vectors[] = {
      {"get-vanilla",
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", suiteDate}}, kEmptyPayloadHash},
       kSuiteKeys, suite, "host;x-amz-date", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla",
       {"POST", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", suiteDate}}, kEmptyPayloadHash},
       kSuiteKeys, suite, "host;x-amz-date", "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case",
       {"GET",
        "/",
        {{"Param2", "value2"}, {"Param1", "value1"}},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", suiteDate}},
        kEmptyPayloadHash},
       kSuiteKeys, suite, "host;x-amz-date", "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"s3 GET object with range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptyPayloadHash},
         {"x-amz-date", s3Date}},
        kEmptyPayloadHash},
       kS3Keys, s3, "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 GET bucket lifecycle",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"x-amz-content-sha256", kEmptyPayloadHash},
         {"x-amz-date", s3Date}},
        kEmptyPayloadHash},
       kS3Keys, s3, "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3 list objects",
       {"GET",
        "/",
        {{"max-keys", "2"}, {"prefix", "J"}},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"x-amz-content-sha256", kEmptyPayloadHash},
         {"x-amz-date", s3Date}},
        kEmptyPayloadHash},
       kS3Keys, s3, "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    const SignatureParts parts = ComputeSignature(v.request, v.keys, v.scope);
    EXPECT_EQ(parts.signedHeaders, v.signedHeaders);
    EXPECT_EQ(parts.signature, v.signature) << parts.canonicalRequest << "\n--\n" << parts.stringToSign;
    EXPECT_EQ(parts.authorization, std::string("AWS4-HMAC-SHA256 Credential=") + v.keys.accessKeyId + "/" +
                                       AmzDate(v.scope.when).substr(0, 8) + "/us-east-1/" + v.scope.service +
                                       "/aws4_request, SignedHeaders=" + v.signedHeaders +
                                       ", Signature=" + v.signature);
  }
}

TEST(SigV4, SignAddsDateAndTokenHeadersNotGiven) {
  const SigningScope scope{"eu-west-1", "s3", Utc(2015, 8, 30, 12, 36, 0)};
  SigningRequest request{"GET", "/b/k", {}, {{"host", "127.0.0.1:9000"}}, kUnsignedPayload};
  const SigningKeys keys{"AKID", "secret", "token-value"};
  const auto added = Sign(request, keys, scope);
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0], std::make_pair(std::string("x-amz-date"), std::string("20150830T123600Z")));
  EXPECT_EQ(added[1], std::make_pair(std::string("x-amz-security-token"), std::string("token-value")));
  EXPECT_EQ(added[2].first, "Authorization");
  // The token is covered by the signature, and neither secret appears in the header.
  EXPECT_NE(added[2].second.find("SignedHeaders=host;x-amz-date;x-amz-security-token,"), std::string::npos);
  EXPECT_EQ(added[2].second.find("secret"), std::string::npos);
  EXPECT_EQ(added[2].second.find("token-value"), std::string::npos);
  // Same request, same time: same signature; another secret: another one.
  EXPECT_EQ(Sign(request, keys, scope)[2], added[2]);
  EXPECT_NE(Sign(request, SigningKeys{"AKID", "other", "token-value"}, scope)[2], added[2]);
}

TEST(SigV4, UriEncoding) {
  EXPECT_EQ(UriEncode("run/Data/Intensities/L001/s_1.bci", true), "run/Data/Intensities/L001/s_1.bci");
  EXPECT_EQ(UriEncode("a b+c/d~e", true), "a%20b%2Bc/d~e");
  EXPECT_EQ(UriEncode("a/b=c&", false), "a%2Fb%3Dc%26");
  EXPECT_EQ(UriEncode("\xc3\xa9", false), "%C3%A9");
}

}  // namespace
}  // namespace s3
}  // namespace infra
