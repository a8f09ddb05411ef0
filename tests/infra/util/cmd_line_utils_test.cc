#include "infra/util/cmd_line_utils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using V = std::vector<std::string>;

V Masked(const V& args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return CmdLineUtils().GetMasked(static_cast<int>(argv.size()), argv.data());
}

TEST(CmdLineUtils, KeysNeverShow) {
  const V in = {"runfold", "--sse-key=c2VjcmV0a2V5", "--output-directory", "out", "--sse-write-key",
                "d3JpdGVrZXk=", "--force"};
  const V out = Masked(in);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out, (V{"runfold", "--sse-key=XXXXXXXXXXXX", "--output-directory", "out", "--sse-write-key",
                    "XXXXXXXXXXXX", "--force"}));
}

TEST(CmdLineUtils, CasesOfKeyOptions) {
  struct Case {
    V in;
    V want;
  };
  const Case cases[] = {
      // Nine matching characters are enough: the next argument is a key.
      {{"p", "--sse-keyfile", "secret"}, {"p", "--sse-keyfile", "XXXXXX"}},
      {{"p", "--sse-read-key=a=b=="}, {"p", "--sse-read-key=XXXXX"}},
      {{"p", "--sse-key"}, {"p", "--sse-key"}},  // bare key option last: nothing to mask
      {{"p", "--sse-key", "--sse-key", "k"}, {"p", "--sse-key", "XXXXXXXXX", "k"}},
      {{"p", "--other=value"}, {"p", "--other=value"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Masked(c.in), c.want);
}

TEST(CmdLineUtils, UrlSecretsInArguments) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"s3://bucket/run/RunInfo.xml", "s3://bucket/run/RunInfo.xml"},
      {"https://user:pass@host/p", "https://XXXX:YYYY@host/p"},
      {"--bcl-input-directory=https://me@host/run", "--bcl-input-directory=https://XX@host/run"},
      {"https://host/o?X-Amz-Signature=abcd&X-Amz-Date=1&x-amz-security-token=tt",
       "https://host/o?X-Amz-Signature=XXXX&X-Amz-Date=1&x-amz-security-token=XX"},
      {"https://acct.blob/c/b?sv=1&sig=s%2Fg&se=2", "https://acct.blob/c/b?sv=1&sig=XXXXX&se=2"},
      {"https://host/p?token=abc#frag", "https://host/p?token=XXX#frag"},
      {"https://b.s3.amazonaws.com/k?AWSAccessKeyId=AKIA&Expires=9&Signature=a%2Bb",
       "https://b.s3.amazonaws.com/k?AWSAccessKeyId=AKIA&Expires=9&Signature=XXXXX"},
      {"https://host/a@b/c", "https://host/a@b/c"},  // an "@" in the path is no credential
      {"/local/path?token=1", "/local/path?token=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Masked({c.in}), V{c.want}) << c.in;
    EXPECT_EQ(CmdLineUtils::MaskUrlSecrets(c.in), c.want) << c.in;
  }
}

TEST(CmdLineUtils, MaskUrlCredentials) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"https://user:pass@host.example.com/x", "https://XXXX:YYYY@host.example.com/x"},
      {"s3://a:b:c@host", "s3://X:Y:Y@host"},
      {"user:pass@host.example.com", "XXX:YYY@host.example.com"},
      {"host.example.com", "XXX:YYY@host.example.com"},
      {"proxy:8080@10.1.2.3", "XXX:YYY@10.1.2.3"},
      {"nohost", "XXX:YYY@ZZZ"},
  };
  for (const Case& c : cases) EXPECT_EQ(CmdLineUtils::MaskUrlCredentials(c.in.c_str()), c.want) << c.in;
}

TEST(CmdLineUtils, MaskValues) {
  EXPECT_EQ(CmdLineUtils::MaskValue("abc", '*'), "***");
  std::string v = "hello";
  CmdLineUtils::MaskValue(v, '#');
  EXPECT_EQ(v, "#####");
  std::string cred = "abc";
  CmdLineUtils::MaskIfNeeded("credentials-1", cred, 'X');
  EXPECT_EQ(cred, "XXX");
  cred = "abc";
  CmdLineUtils::MaskIfNeeded("Credentials-1", cred, 'X');
  CmdLineUtils::MaskIfNeeded("user", cred, 'X');
  EXPECT_EQ(cred, "abc");
  CmdLineUtils::MaskIfNeeded("credentials-2", cred, 'X');
  EXPECT_EQ(cred, "XXX");
  EXPECT_EQ(CmdLineUtils::MaskSseKey("bare=="), "XXXXXX");
}

TEST(CmdLineUtils, DecodeBoardSpec) {
  struct Case {
    std::string desc;
    bool ok;
    int first;
    int count;
    std::string printed;
  };
  const Case cases[] = {
      {"3", true, 3, 1, ""},
      {"3+", true, 3, -1, ""},
      {"3+2", true, 3, 2, ""},
      {"3+0", false, 3, 0, "ERROR: Invalid integer after '+' in 3+0\n"},
      {"3+2x", false, 3, 2, "ERROR: Invalid integer after '+' in 3+2x\n"},
      {"3x", false, 3, 99, "ERROR: Invalid integer in 3x\n"},
      {"3 +1", false, 3, 99, "ERROR: Invalid integer before '+' in 3 +1\n"},
  };
  for (const Case& c : cases) {
    int first = 99, count = 99;
    CaptureStdout();
    EXPECT_EQ(CmdLineUtils::DecodeBoardSpec(c.desc, first, count), c.ok) << c.desc;
    EXPECT_EQ(GetCapturedStdout(), c.printed);
    EXPECT_EQ(first, c.first) << c.desc;
    EXPECT_EQ(count, c.count) << c.desc;
  }
  int first = 0, count = 0;
  EXPECT_THROW((void)CmdLineUtils::DecodeBoardSpec("x1", first, count), std::invalid_argument);
  EXPECT_THROW((void)CmdLineUtils::DecodeBoardSpec("1+99999999999", first, count), std::out_of_range);
}

}  // namespace
