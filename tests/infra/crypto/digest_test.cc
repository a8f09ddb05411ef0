/*
 * Checks the digest context for six digest types against known digests of "abc", whether it is fed
 * in pieces or all at once. It also checks its exceptions for bad types and null buffers, and the
 * MD5 and SHA-1 text and file helpers. The expected hex is lowercase, so Hex lowercases Bin2Hex
 * output before raw digests are compared.
 */
#include "infra/crypto/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "infra/util/string_utils.h"
#include "infra/util/vardex_exception.h"
#include "support/test_support.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string Hex(const std::string& raw) {
  std::string out;
  (void)infra::StringUtils::Bin2Hex(raw, out);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST(Digest, AllTypesOfAbc) {
  struct Case {
    int type;
    std::string hex;
  };
  const Case cases[] = {
      {0, "900150983cd24fb0d6963f7d28e17f72"},
      {1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {2, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {4, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {5, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    infra::DigestContext ctx(c.type);
    // "a" then "bc" must give the same digest that the second context gets from "abc" in one call.
    // FinalAscii returns 0 on success and writes lowercase hex.
    ctx.Update("a", 1);
    ctx.Update("bc", 2);
    std::string ascii;
    EXPECT_EQ(ctx.FinalAscii(ascii), 0);
    EXPECT_EQ(ascii, c.hex) << c.type;
    infra::DigestContext raw(c.type);
    raw.Update("abc", 3);
    std::string bytes;
    EXPECT_EQ(raw.Final(bytes), 0);
    // The raw digest is half the hex length: 16 bytes for type 0, up to 64 bytes for type 5.
    EXPECT_EQ(bytes.size() * 2, c.hex.size());
    EXPECT_EQ(Hex(bytes), c.hex);
  }
}

TEST(Digest, InvalidTypeAndNullData) {
  for (int type : {6, -1}) {
    CaptureStdout();
    try {
      infra::DigestContext ctx(type);
      FAIL() << "no throw";
    } catch (const infra::InfraException& e) {
      const std::string what = e.what();
      const std::string tail = " -- Invalid digest type " + std::to_string(type);
      // Both out-of-range types, one above 5 and one negative, fail in the constructor. The
      // message names the source file and ends with the type, and the same text is printed to
      // stdout after "INFRA error: ".
      EXPECT_EQ(what.rfind("Assertion failed in infra/crypto/digest.cc line ", 0), 0u) << what;
      EXPECT_EQ(what.substr(what.size() - tail.size()), tail);
      EXPECT_EQ(GetCapturedStdout(), "INFRA error: " + what + "\n");
    }
  }
  infra::DigestContext ctx(0);
  CaptureStdout();
  try {
    // A null buffer is refused even with a length of zero; its message ends with the 11 characters
    // " -- buf -- ".
    ctx.Update(nullptr, 0);
    FAIL() << "no throw";
  } catch (const infra::InfraException& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.substr(what.size() - 11), " -- buf -- ");
  }
  // Ends the capture begun for the null-buffer case and discards what was printed.
  GetCapturedStdout();
}

TEST(Digest, TextHelpers) {
  std::string md5;
  EXPECT_TRUE(infra::ComputeMd5("", md5));
  EXPECT_EQ(Hex(md5), "d41d8cd98f00b204e9800998ecf8427e");
  std::string sha1;
  EXPECT_TRUE(infra::ComputeSha1("abc", sha1));
  EXPECT_EQ(Hex(sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Digest, FileMd5) {
  runfold_test::TempDir dir;
  runfold_test::WriteFile(dir.file("empty"), "");
  std::string out = "unchanged";
  EXPECT_TRUE(infra::ComputeFileMd5(dir.file("empty"), out));
  EXPECT_EQ(out, "d41d8cd98f00b204e9800998ecf8427e");
  // Several 64 KiB blocks and a short last one.
  const std::string big(3 * 65536 + 100, 'q');
  runfold_test::WriteFile(dir.file("big"), big);
  EXPECT_TRUE(infra::ComputeFileMd5(dir.file("big"), out));
  std::string raw;
  EXPECT_TRUE(infra::ComputeMd5(big, raw));
  EXPECT_EQ(out, Hex(raw));

  out = "unchanged";
  EXPECT_FALSE(infra::ComputeFileMd5(dir.file("missing"), out));
  EXPECT_EQ(out, "unchanged");
  // A read error (here: reading a directory) fails instead of giving the
  // digest of what was read before it.
  EXPECT_FALSE(infra::ComputeFileMd5(dir.path(), out));
  EXPECT_EQ(out, "unchanged");
}

}  // namespace
