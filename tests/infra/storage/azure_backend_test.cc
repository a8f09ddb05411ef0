// Blob operations of FileUtils, the Azure directory test and iterator:
// taking URLs apart, each operation's line without credentials, and the
// operations against the blob storage emulator on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/storage/azure_storage.h"
#include "infra/storage/cloud_services.h"
#include "infra/storage/file_utils.h"
#include "support/azurite/azurite_server.h"
#include "support/expect_infra_error.h"
#include "support/web/web_servers.h"
#include "support/quiet_system_log.h"
#include "support/random_bytes.h"
#include "support/test_support.h"

namespace infra {
namespace {

using runfold_test::AzuriteServer;
using runfold_test::ReadFile;
using runfold_test::TempDir;
using runfold_test::WriteFile;
using testing::HasSubstr;

// Registered during static initialisation, so the QuietSystemLog environment applies to every test
// in this binary; gtest owns the environment object and deletes it.
testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new runfold_test::QuietSystemLog);

// Runs f while stdout is captured and returns everything f printed, so tests can compare a call's
// printed lines exactly; gtest allows only one capture at a time, so calls to this must not nest.
template <typename F>
std::string Stdout(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------- URLs

TEST(AzureUrlTest, TakesUrlsApart) {
  // One URL and what DecomposeAzureDetails should give for it; printed is the exact stdout text,
  // empty for accepted URLs.
  struct Case {
    std::string url;
    bool ok;
    std::string account, host, container, blob, printed;
  };
  const std::vector<Case> cases = {
      {"https://acct.blob.core.windows.net/cont/dir/sub/file.bcl", true, "acct", "acct.blob.core.windows.net", "cont",
       "dir/sub/file.bcl", ""},
      {"HTTPS://acct.blob.core.windows.net/cont", true, "acct", "acct.blob.core.windows.net", "cont", "", ""},
      {"https://acct.blob.core.windows.net/cont/", true, "acct", "acct.blob.core.windows.net", "cont", "", ""},
      {"https://acct.blob.core.windows.net/", true, "acct", "acct.blob.core.windows.net", "", "", ""},
      {"http://acct.blob.core.windows.net/cont/b", false, "", "", "", "",
       "ERROR: File http://acct.blob.core.windows.net/cont/b is not an Azure URI\n"},
      {"https:/", false, "", "", "", "", "ERROR: File https:/ is not an Azure URI\n"},
      {"https://acct.blob.core.windows.net", false, "", "", "", "",
       "ERROR: File https://acct.blob.core.windows.net is not an Azure URI (container missing)\n"},
      {"https://nodots/cont/b", false, "", "nodots", "", "",
       "ERROR: File https://nodots/cont/b is not an Azure URI (account missing)\n"},
      {"https://.blob.core.windows.net/cont/b", false, "", ".blob.core.windows.net", "", "",
       "ERROR: File https://.blob.core.windows.net/cont/b is not an Azure URI (account missing)\n"},
  };
  for (const auto& c : cases) {
    std::string account, host, container, blob;
    bool ok = false;
    const std::string out = Stdout([&] { ok = FileUtils::DecomposeAzureDetails(c.url, account, host, container, blob); });
    EXPECT_EQ(ok, c.ok) << c.url;
    EXPECT_EQ(out, c.printed) << c.url;
    EXPECT_EQ(host, c.host) << c.url;  // set before the account check
    // Account, container and blob are only compared for accepted URLs, because a refused URL may
    // leave them partly filled.
    if (c.ok) {
      EXPECT_EQ(account, c.account) << c.url;
      EXPECT_EQ(container, c.container) << c.url;
      EXPECT_EQ(blob, c.blob) << c.url;
    }
  }
}

TEST(AzureUrlTest, BlockIdsAreTwelveCharactersAndDistinct) {
  EXPECT_EQ(azure::BlockId(0), "AAAAAAAAAAA=");
  EXPECT_EQ(azure::BlockId(1), "AQAAAAAAAAA=");
  EXPECT_EQ(azure::BlockId(256), "AAEAAAAAAAA=");
  // Block ids keep the same length for small, mid-range and the largest 64-bit numbers, so every
  // id in one blob's block list has equal length.
  for (uint64_t n : {uint64_t{49999}, uint64_t{50000}, UINT64_MAX}) EXPECT_EQ(azure::BlockId(n).size(), 12u);
}

TEST(AzureUrlTest, ListingRepliesAreParsedWithEscapes) {
  // The reply mixes an escaped name, a BlobPrefix entry and a continuation marker, so one parse
  // checks entity decoding, folder detection and marker capture together.
  const std::string xml =
      "<?xml version=\"1.0\"?><EnumerationResults ContainerName=\"c\"><Prefix>d/</Prefix><Blobs>"
      "<Blob><Name>d/a&amp;b.txt</Name><Properties><Content-Length>3</Content-Length></Properties></Blob>"
      "<BlobPrefix><Name>d/sub/</Name></BlobPrefix><Blob><Name>d/z</Name></Blob></Blobs>"
      "<NextMarker>2!16!MDAwMDA3IWQvei8-</NextMarker></EnumerationResults>";
  azure::ListPage page;
  ASSERT_TRUE(azure::ParseListPage(xml, page));
  ASSERT_EQ(page.items.size(), 3u);
  // The "&amp;" entity in the XML comes back as a plain "&".
  EXPECT_EQ(page.items[0].name, "d/a&b.txt");
  EXPECT_FALSE(page.items[0].isDirectory);
  // A BlobPrefix entry becomes an item with isDirectory set, and its name keeps the trailing
  // slash.
  EXPECT_EQ(page.items[1].name, "d/sub/");
  EXPECT_TRUE(page.items[1].isDirectory);
  EXPECT_EQ(page.items[2].name, "d/z");
  // The marker is kept exactly as sent, for the next listing request.
  EXPECT_EQ(page.nextMarker, "2!16!MDAwMDA3IWQvei8-");
  // A service error body and a truncated document are both refused rather than read as an empty
  // page.
  EXPECT_FALSE(azure::ParseListPage("<Error><Code>x</Code></Error>", page));
  EXPECT_FALSE(azure::ParseListPage("<EnumerationResults><Blobs><Blob><Name>x</Blobs>", page));
}

// ---------------------------------------------------------------- no credentials

class AzureNoCredentialsTest : public testing::Test {
 protected:
  // A default-constructed StorageCredentials means no credentials, so every test starts from the
  // uninitialised state whatever an earlier test set.
  void SetUp() override { CloudServices::GetAzureStorageCredentials() = azure::StorageCredentials(); }
};

TEST_F(AzureNoCredentialsTest, EveryOperationEndsWithTheCredentialsText) {
  const std::string url = "https://acct.blob.core.windows.net/cont/run/RunInfo.xml";
  const std::string dir = "https://acct.blob.core.windows.net/cont/run";
  const std::string tail = ": Azure account credentials not initialized\n";
  TempDir tmp;
  WriteFile(tmp.file("local.txt"), "abc");
  struct Case {
    const char* name;
    // Each operation's failure value differs (false, zero size, or a negative existence answer),
    // so every op is turned into one bool that is true on the expected failure.
    std::function<bool()> op;  // true when the operation's result is the failure value
    std::string line;
  };
  // The lines differ only in their prefix and all end with the same credentials text; "copy to"
  // names the local source, not the URL.
  const std::vector<Case> cases = {
      {"exists", [&] { return !FileUtils::FileExistsAzure(url); }, "WARNING: existence check failed for " + url + tail},
      {"size", [&] { return FileUtils::FileSize(url) == 0; }, "cannot determine size for " + url + tail},
      {"load",
       [&] {
         std::string s;
         return !FileUtils::LoadFileInMemory(url, s);
       },
       "ERROR loading " + url + tail},
      {"create", [&] { return !FileUtils::CreateFileWithContents(url, "x", 1); }, "ERROR creating " + url + tail},
      {"copy from", [&] { return !FileUtils::FileCopy(url, tmp.file("out")); }, "ERROR copying file " + url + tail},
      {"copy to", [&] { return !FileUtils::FileCopy(tmp.file("local.txt"), url); },
       "ERROR copying file " + tmp.file("local.txt") + tail},
      {"directory", [&] { return !FileUtils::DirectoryExists(dir); }, "WARNING: failed existence check for " + dir + tail},
  };
  for (const auto& c : cases) {
    bool failed = false;
    const std::string out = Stdout([&] { failed = c.op(); });
    EXPECT_TRUE(failed) << c.name;
    EXPECT_EQ(out, c.line) << c.name;
  }
  // A shared-access signature in the URL is masked in every line.
  const std::string signed_ = url + "?sv=2021-08-06&sig=SECRETSIGNATURE";
  const std::string out = Stdout([&] {
    std::string s;
    EXPECT_FALSE(FileUtils::LoadFileInMemory(signed_, s));
    EXPECT_EQ(FileUtils::FileSize(signed_), 0u);
  });
  // The URL appears up to the "?" while the query text after it is masked.
  EXPECT_THAT(out, HasSubstr("ERROR loading " + url + "?"));
  EXPECT_THAT(out, testing::Not(HasSubstr("SECRETSIGNATURE")));
  // The dispatcher answers for blobs without asking.
  EXPECT_TRUE(FileUtils::FileExists(url));
  // Without credentials the dispatcher's iterator throws the bare credentials text, the same text
  // that ends each printed line above.
  try {
    (void)FileUtils::GetDirIterator(dir);
    ADD_FAILURE() << "the iterator was made without credentials";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Azure account credentials not initialized");
  }
  // None of the failed copies left a local destination file behind.
  EXPECT_FALSE(boost::filesystem::exists(tmp.file("out")));
}

// ---------------------------------------------------------------- hostile store

TEST(AzureHostileStoreTest, RepeatedListingMarkerEndsTheWalk) {
  // The fault server as the blob service: every listing page says there is
  // more, under the same marker.
  runfold_test::FaultServer store;
  // The process-wide settings and credentials are changed for this test and put back at its end,
  // so later tests see the originals.
  const AzureSettings saved = CloudServices::GetAzureSettings();
  AzureSettings settings = saved;
  // Points every blob request at the fault server, with the account name as the first path
  // element.
  settings.blobEndpoint = store.Url("/acct");
  CloudServices::SetAzureSettings(settings);
  // Shared-key credentials let the operations get past the credentials check and actually reach
  // the server.
  CloudServices::GetAzureStorageCredentials() = azure::StorageCredentials::SharedKey("acct", "key");
  const std::string dir = "https://acct.blob.core.windows.net/cont/run";
  bool exists = true;
  // The existence check reports the repeated marker as a warning and answers false instead of
  // listing forever.
  EXPECT_EQ(Stdout([&] { exists = FileUtils::DirectoryExists(dir); }),
            "WARNING: failed existence check for " + dir + ": the store repeats its listing marker\n");
  EXPECT_FALSE(exists);
  // Making the iterator sends no failing request; the failure comes from Next, which ends the walk
  // with an infra error.
  const auto it = FileUtils::GetDirIterator(dir);
  runfold_test::ExpectInfraError(
      [&] {
        std::string entry;
        while (it->Next(entry)) {
        }
      },
      "", "Can't list directory " + dir + "/ because the store repeats its listing marker");
  // The request count stays small, showing the walk stops as soon as a marker comes back a second
  // time.
  EXPECT_LE(store.CountAll(), 4);
  CloudServices::SetAzureSettings(saved);
  CloudServices::GetAzureStorageCredentials() = azure::StorageCredentials();
}

TEST(AzureHostileStoreTest, WholeBlobLoadsStopAtTheLimit) {
  // The fault server as the blob service: container "endless" sends a body
  // without end, "huge" announces 100 MiB. A load or a copy stops at the
  // limit of local set-up files and leaves no file behind.
  runfold_test::FaultServer store;
  const AzureSettings saved = CloudServices::GetAzureSettings();
  AzureSettings settings = saved;
  settings.blobEndpoint = store.Url("");
  CloudServices::SetAzureSettings(settings);
  CloudServices::GetAzureStorageCredentials() = azure::StorageCredentials::SharedKey("acct", "key");
  struct Case {
    std::string location;
    std::string size;
  };
  const std::vector<Case> cases = {
      {"https://acct.blob.core.windows.net/endless/100", "more than 67108864 bytes"},
      {"https://acct.blob.core.windows.net/huge/100", "104857600 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    // The reason names the request's URL: here the stand-in service's.
    const std::string text = c.location.substr(c.location.rfind('/', c.location.rfind('/') - 1)) +
                             " is too large (" + c.size + "; the limit is 67108864)";
    runfold_test::TempDir dir;
    const std::string dest = dir.file("copy");
    // Without the limit the load would grow until memory runs out: it runs
    // under a limit of its own, so that it then fails instead.
    std::string body = "old";
    // The checks below expect two fields per step: the step's result as text, then what it
    // printed.
    const std::vector<std::string> fields = runfold_test::StepsWithMemoryLimit({
        [&] { return FileUtils::LoadFileInMemory(c.location, body); },
        [&] { return FileUtils::FileCopy(c.location, dest); },
    });
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], "false");
    EXPECT_THAT(fields[1], testing::AllOf(HasSubstr("ERROR loading " + c.location + ": "), HasSubstr(text)));
    EXPECT_EQ(fields[2], "false");
    EXPECT_THAT(fields[3],
                testing::AllOf(HasSubstr("ERROR copying file " + c.location + ": "), HasSubstr(text)));
    // The failed copy removes or never creates the destination file.
    EXPECT_FALSE(FileUtils::FileExistsLocal(dest));
  }
  CloudServices::SetAzureSettings(saved);
  CloudServices::GetAzureStorageCredentials() = azure::StorageCredentials();
}

// ---------------------------------------------------------------- emulator

class AzureBlobTest : public testing::Test {
 protected:
  // One emulator and one "runs" container serve the whole suite, so each test writes under its own
  // blob prefix (ops/, copies/, tree/) to stay clear of the others.
  static void SetUpTestSuite() {
    s_server = new AzuriteServer;
    s_server->Use();
    Client().CreateContainer("runs");
  }
  // Credentials are reset after the server is gone so later suites do not talk to a dead endpoint.
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
    CloudServices::GetAzureStorageCredentials() = azure::StorageCredentials();
  }
  // Use is called again before each test, not only once per suite; the ASSERT stops a test early
  // if the emulator has died.
  void SetUp() override {
    ASSERT_TRUE(s_server->Running());
    s_server->Use();
  }
  // A new client is built on each call from whatever account the global credentials give at that
  // moment.
  static azure::BlobClient Client() { return azure::BlobClient(CloudServices::GetAzureStorageAccount()); }
  static std::string Url(const std::string& path) { return AzuriteServer::Url(path); }
  static void Put(const std::string& container, const std::string& blob, const std::string& data) {
    Client().PutBlob(container, blob, data.data(), data.size());
  }

  static AzuriteServer* s_server;
};

AzuriteServer* AzureBlobTest::s_server = nullptr;

TEST_F(AzureBlobTest, ExistsSizeLoadAndCreate) {
  // The fixed seed makes the 100000 bytes the same on every run.
  const std::string data = runfold_test::RandomBytes(100000, 7);
  // A name that needs encoding in the request path.
  const std::string url = Url("runs/ops/a file+1.bin");
  // A successful create prints nothing.
  EXPECT_EQ(Stdout([&] { EXPECT_TRUE(FileUtils::CreateFileWithContents(url, data.data(), data.size())); }), "");
  EXPECT_TRUE(FileUtils::FileExistsAzure(url));
  EXPECT_EQ(FileUtils::FileSize(url), data.size());
  std::string loaded;
  ASSERT_TRUE(FileUtils::LoadFileInMemory(url, loaded));
  EXPECT_EQ(loaded, data);

  // Empty blobs are blobs.
  ASSERT_TRUE(FileUtils::CreateFileWithContents(Url("runs/ops/empty"), "", 0));
  EXPECT_TRUE(FileUtils::FileExistsAzure(Url("runs/ops/empty")));
  ASSERT_TRUE(FileUtils::LoadFileInMemory(Url("runs/ops/empty"), loaded));
  EXPECT_EQ(loaded, "");

  // Missing blob or container: quiet answers for exists, size and create;
  // the loads name what is missing.
  const std::string missing = Url("runs/ops/missing");
  const std::string noContainer = Url("nocontainer/x");
  // Missing blobs and containers give false or zero without any output, and a create into a
  // missing container fails rather than making the container, as the last check shows.
  EXPECT_EQ(Stdout([&] {
              EXPECT_FALSE(FileUtils::FileExistsAzure(missing));
              EXPECT_EQ(FileUtils::FileSize(missing), 0u);
              EXPECT_FALSE(FileUtils::FileExistsAzure(noContainer));
              EXPECT_FALSE(FileUtils::CreateFileWithContents(noContainer, "x", 1));
            }),
            "");
  // Loads, unlike the quiet calls, say whether the blob or the container is missing.
  EXPECT_EQ(Stdout([&] { EXPECT_FALSE(FileUtils::LoadFileInMemory(missing, loaded)); }),
            "ERROR: Azure file " + missing + " does not exist\n");
  EXPECT_EQ(Stdout([&] { EXPECT_FALSE(FileUtils::LoadFileInMemory(noContainer, loaded)); }),
            "ERROR: Container nocontainer does not exist\n");
  EXPECT_FALSE(Client().ContainerExists("nocontainer"));
}

TEST_F(AzureBlobTest, CopiesBothWays) {
  TempDir tmp;
  // Larger than one upload block, so it goes up in blocks and is committed.
  const std::string big = runfold_test::RandomBytes((33u << 20) + 5, 11);
  WriteFile(tmp.file("big.bin"), big);
  WriteFile(tmp.file("empty.bin"), "");
  // Each file goes up and comes back down, and the round trip must give identical bytes; the empty
  // file checks that zero bytes still make a blob.
  for (const std::string name : {"big.bin", "empty.bin"}) {
    const std::string url = Url("runs/copies/" + name);
    const std::string out = Stdout([&] { EXPECT_TRUE(FileUtils::FileCopy(tmp.file(name), url)) << name; });
    // An upload prints exactly one timing line, also for the empty file.
    EXPECT_THAT(out, testing::MatchesRegex("Uploaded [0-9.e+-]+ seconds, throughput [0-9.a-z+-]+MBps\n")) << name;
    const std::string back = tmp.file(name + ".back");
    EXPECT_TRUE(FileUtils::FileCopy(url, back)) << name;
    EXPECT_EQ(ReadFile(back), ReadFile(tmp.file(name))) << name;
  }
  // A destination that cannot take the bytes is a failed copy.
  EXPECT_THAT(Stdout([&] { EXPECT_FALSE(FileUtils::FileCopyFromAzure(Url("runs/copies/big.bin"), "/dev/full")); }),
              HasSubstr("ERROR: write to destination file failed: "));
  // The destination is checked before the source; then the source.
  EXPECT_EQ(Stdout([&] { EXPECT_FALSE(FileUtils::FileCopyToAzure("s3://b/k", "https://h/x")); }),
            "ERROR: Destination file https://h/x is not a valid Azure URL\n");
  // The local source must exist before anything is sent.
  EXPECT_EQ(Stdout([&] { EXPECT_FALSE(FileUtils::FileCopyToAzure(tmp.file("nothere"), Url("runs/x"))); }),
            "ERROR file " + tmp.file("nothere") + " does not exist\n");
  // A copy needs exactly one Azure side and one local side; two non-local paths are refused.
  EXPECT_EQ(Stdout([&] { EXPECT_FALSE(FileUtils::FileCopyAzure("s3://b/k", tmp.file("x"))); }),
            "ERROR: copy from s3://b/k to " + tmp.file("x") +
                " is not supported\n       one of them must an Azure URL and the other must be a local path\n");
  EXPECT_EQ(Stdout([&] { EXPECT_FALSE(FileUtils::FileCopyFromAzure(Url("runs/copies/big.bin"), "s3://b/k")); }),
            "ERROR: copy to non-local destination s3://b/k not supported\n");
}

TEST_F(AzureBlobTest, DirectoryTestWalksVirtualFolders) {
  // These blobs make virtual folders at several depths, including "tree/d", which is both a blob
  // and a folder prefix.
  for (const std::string blob : {"tree/a/b/c/file", "tree/a/b/other", "tree/a/x", "tree/d", "tree/d/e/f",
                                 "tree/m/n/o/p", "tree/m/n/n2", "tree/m/zz/o/q"}) {
    Put("runs", blob, "x");
  }
  // A path whose last part is a blob, not a prefix, is not a directory, as "runs/tree/a/x" shows.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"runs", true},         {"runs/", true},         {"runs/tree", true},        {"runs/tree/a/b", true},
      {"runs/tree/a/b/", true}, {"runs/tree/a/b/c", true}, {"runs/tree/a/x", false}, {"runs/tree/a/q", false},
      {"runs/tree/a/b/q", false},  // first two levels exist, the third does not
      {"runs/tree/d", false},      // the blob "d" is listed before the folder "d/"
      {"runs/tree/m/n/o", true},   {"runs/tree/m/zz/o", true}, {"nocontainer", false}, {"nocontainer/a", false},
  };
  for (const auto& [path, expected] : cases) {
    // Every answer, true or false, is given without printing anything.
    EXPECT_EQ(Stdout([&] { EXPECT_EQ(FileUtils::DirectoryExists(Url(path)), expected) << path; }), "") << path;
  }
}

// Collects every name the iterator gives, then checks that one more Next still returns false once
// the walk has ended.
std::vector<std::string> Walk(DirIterator& it) {
  std::vector<std::string> names;
  std::string name;
  while (it.Next(name)) names.push_back(name);
  EXPECT_FALSE(it.Next(name));
  return names;
}

// The container gets seven top-level blobs and a "dir" folder that itself has three blobs and two
// subfolders.
TEST_F(AzureBlobTest, IteratorYieldsOneLevelAcrossPages) {
  Client().CreateContainer("listing");
  std::vector<std::string> top;
  for (int i = 0; i < 7; ++i) {
    top.push_back("t" + std::to_string(i));
    Put("listing", top.back(), "x");
  }
  for (const std::string blob : {"dir/f1", "dir/f2", "dir/f3", "dir/sub/deep", "dir/sub2/deep"}) Put("listing", blob, "y");
  auto urls = [](const std::string& base, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(Url(base + n));
    return out;
  };
  // Pages of two items: seven blobs and one folder take several pages.
  DirIteratorAzure paged(Url("listing"), 2);
  // Only the seven top-level blobs come back: the folder "dir/" is not yielded, and the page size
  // of two makes the walk cross several continuation markers.
  EXPECT_EQ(Walk(paged), urls("listing/", top));
  // The directory URL gives the same one-level result with or without a trailing slash, and the
  // subfolders sub/ and sub2/ are left out.
  for (const std::string dir : {"listing/dir", "listing/dir/"}) {
    DirIteratorAzure it(Url(dir), 2);
    EXPECT_EQ(Walk(it), urls("listing/dir/", {"f1", "f2", "f3"})) << dir;
  }
  // Through the dispatcher, with the service's page size.
  EXPECT_EQ(Walk(*FileUtils::GetDirIterator(Url("listing/dir"))), urls("listing/dir/", {"f1", "f2", "f3"}));
  // A prefix with no blobs gives an empty walk, not an error.
  DirIteratorAzure missing(Url("listing/nothere"));
  EXPECT_TRUE(Walk(missing).empty());
  std::unique_ptr<DirIteratorAzure> noContainer;
  // A missing container prints one line when the iterator is made, then walks empty.
  EXPECT_EQ(Stdout([&] { noContainer = std::make_unique<DirIteratorAzure>(Url("nocontainer/d")); }),
            "azure dirit 342\n");
  EXPECT_TRUE(Walk(*noContainer).empty());
}

TEST_F(AzureBlobTest, ServiceErrorsCarryStatusAndCode) {
  try {
    (void)Client().BlobSize("runs", "no/such/blob");
    ADD_FAILURE() << "no error for a missing blob";
  } catch (const azure::StorageError& e) {
    EXPECT_EQ(e.Status(), 404);
    EXPECT_THAT(e.what(), testing::StartsWith("404"));
  }
  // A wrong key is refused by the service, and the key never shows.
  std::string wrongKey(64, 'k');
  azure::BlobClient wrong(azure::StorageAccount(azure::StorageCredentials::SharedKey("devstoreaccount1", wrongKey),
                                                "core.windows.net", s_server->Endpoint()));
  try {
    (void)wrong.ContainerExists("runs");
    ADD_FAILURE() << "a wrong key was accepted";
  } catch (const azure::StorageError& e) {
    EXPECT_EQ(e.Status(), 403);
    // The refusal's message must not contain the key text.
    EXPECT_THAT(e.what(), testing::Not(HasSubstr(wrongKey)));
  }
}

}  // namespace
}  // namespace infra
