// infra::FileUtils: the one set of file operations of the system, over local
// paths, S3 objects, HTTP(S) URLs, named pipes and Azure blobs.
//
// A location is one text. Its host type (a small int, part of the interface of
// the pipeline stage factories and readers) selects the backend:
//   0 not recognised ("classify first" when passed to an operation)
//   1 local ("localhost://" or no "://")   2 "s3://"   3 "http://"
//   4 "https://"   5 "fifo://" (named pipe)   6 Azure blob (an http(s) URL on
//   the Azure blob storage domain)
// Prefixes are matched without regard to case.
//
// All members are static and keep no state between calls; every call opens and
// closes its own files, pipes and clients, so calls on different files are
// independent on any thread. Most failures print one line (standard output
// unless noted) and return false or 0. A location no backend can serve raises
// infra::InfraException after an "INFRA error: " line on standard output.
// Azure blob operations need the process's Azure credentials
// (cloud_services.h); without them each fails with its own line ending in
// "Azure account credentials not initialized".
//
// S3 operations split a location into bucket (first path segment) and key
// (the rest), look the bucket's region up (raising "Bucket <b> error
// retrieving location" when it cannot be had) and send their request with a
// client made for that call; region, endpoint and credentials come from the
// environment (infra/storage/s3/s3_client.h).
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace infra {

class DirIterator;

// Prefix texts of the host types, in code order (code 6 shares "https://").
extern const char* const g_hosttype_str[7];
// Copy of g_hosttype_str made before main; the classification walks it.
extern const std::vector<std::string> g_hosttype_prefix;

// Region of the client that asks for a bucket's location ("us-east-1" until
// set), and the server-side encryption put on every upload (empty: none).
// Set before concurrent use begins.
extern std::string g_s3region;
extern std::string g_aws_s3_sse;

// Case-insensitive prefix test; a text shorter than the prefix never matches.
[[nodiscard]] bool StringStartsWith(const std::string& text, const std::string& prefix);

class FileUtils {
 public:
  enum HostType : int {
    kHostUnknown = 0,
    kHostLocal = 1,
    kHostS3 = 2,
    kHostHttp = 3,
    kHostHttps = 4,
    kHostFifo = 5,
    kHostAzure = 6,
  };

  // ---- Host types and path decomposition (pure text operations) ----
  [[nodiscard]] static int GetHostType(const std::string& location);
  // Common code of all locations; -1 for an empty list, 0 when they differ.
  [[nodiscard]] static int GetHostType(const std::vector<std::string>& locations);
  [[nodiscard]] static unsigned GetHostTypeMask(const std::string& location);
  [[nodiscard]] static unsigned GetHostTypeMask(const std::vector<std::string>& locations);
  // The prefix of a code 1..6, the empty prefix for any other code.
  static const char* GetHostTypePrefix(int hostType);
  [[nodiscard]] static int GetHostTypeAndPath(const std::string& location, std::string& directory,
                                              std::string& filename);
  static void GetPathAndFilename(const std::string& location, std::string& directory, std::string& filename);
  // An http(s) URL without its query; any other location unchanged.
  static void GetShortUrl(const std::string& location, std::string& shortUrl);
  // A local path made absolute against the working directory (no
  // normalisation, no existence check); other locations unchanged.
  static std::string AbsolutePath(const std::string& location);
  // Local paths are made canonical (they must exist: the file-system error
  // propagates); other locations lose their prefix and are split at the last
  // '/'.
  static void Decompose(const std::string& location, std::string& directory, std::string& filename);
  [[nodiscard]] static bool DecomposeS3(const std::string& url, std::string& bucket, std::string& key);
  // Where a remote object lands when fetched into a local directory: the
  // directory and the last path segment (of a web or blob URL: without
  // query or fragment, percent-decoded). A segment that is empty, "." or
  // "..", or that decodes to a '/' or a zero byte, raises "Can't name a
  // local copy of <location>: its last path segment is not a file name".
  // A local path is returned as it is.
  static std::string GetLocalFilename(const std::string& location, const std::string& localDirectory);
  static std::string PathToNamedFifoUri(const std::string& path);
  static std::string NamedFifoUriToNormalPath(const std::string& uri);
  static std::string NamedFifoUriToFifoPath(const std::string& uri);

  // ---- Dispatching operations (hostType 0 = classify the location) ----
  [[nodiscard]] static bool FileExists(const std::string& location, int hostType = 0);
  [[nodiscard]] static uint64_t FileSize(const std::string& location, int hostType = 0);
  [[nodiscard]] static bool FileHasContent(const std::string& location);
  [[nodiscard]] static bool LoadFileInMemory(const std::string& location, std::string& contents, int hostType = 0);
  // A run-folder data file (cluster positions, pass-filter flags) loaded
  // whole however large,
  // as a local file is: a remote location is sized first and then fetched
  // into exactly that many bytes, so the size the location announces, not
  // the whole-load limit of set-up files, bounds the memory taken, and a
  // body longer or shorter than announced fails the load. A remote location
  // whose size cannot be learned loads as LoadFileInMemory does.
  [[nodiscard]] static bool LoadDataFileInMemory(const std::string& location, std::string& contents);
  [[nodiscard]] static bool CreateFileWithContents(const std::string& location, const void* data, uint64_t size,
                                                   int hostType = 0);
  // hostType is the source's.
  [[nodiscard]] static bool FileCopy(const std::string& source, const std::string& destination,
                                     int hostType = 0);
  [[nodiscard]] static bool CopyToRemoteLocationIfNecessary(const std::string& source,
                                                            const std::string& destination);
  [[nodiscard]] static bool DirectoryExists(const std::string& location, int hostType = 0);

  // Walks the entries of a directory of any backend (see dir_iterator.h).
  static std::shared_ptr<DirIterator> GetDirIterator(const std::string& location);

  // ---- Local backend ----
  [[nodiscard]] static bool FileExistsLocal(const std::string& path);
  [[nodiscard]] static uint64_t FileSizeLocal(const std::string& path);
  [[nodiscard]] static bool LoadFileInMemoryLocal(const std::string& path, std::string& contents);
  [[nodiscard]] static bool CreateFileWithContentsLocal(const std::string& path, const void* data, uint64_t size);
  // Opened for binary writing with truncation; in its failed state (after a
  // message) when the file cannot be created.
  static std::ofstream CreateFileLocal(const std::string& path);
  // Makes one directory (the parent must exist); true when it exists on
  // return, also when another process made it meanwhile. File-system errors
  // propagate.
  [[nodiscard]] static bool CreateDirectoryLocal(const std::string& path);
  [[nodiscard]] static bool DirectoryExistsLocal(const std::string& path);
  // Copies a local file to a local, FIFO, S3 or Azure destination.
  [[nodiscard]] static bool FileCopyLocal(const std::string& source, const std::string& destination);
  // File system, its type, used and total (used + available) kilobytes of the
  // volume holding a local path, as "df -PT" reports them.
  [[nodiscard]] static bool GetVolumeInfo(const std::string& path, std::string& fileSystem, std::string& fsType,
                                          uint64_t& usedKb, uint64_t& totalKb);

  // ---- Named-pipe backend ----
  [[nodiscard]] static bool FileExistsFifo(const std::string& uri);
  [[nodiscard]] static bool DirectoryExistsFifo(const std::string& uri);
  [[nodiscard]] static bool CreateFileWithContentsFifo(const std::string& uri, const void* data, uint64_t size);

  // ---- Remote backends, dispatched to by the operations above ----
  [[nodiscard]] static bool FileExistsS3(const std::string& location);
  [[nodiscard]] static uint64_t FileSizeS3(const std::string& location);
  // Path with or without "s3://".
  [[nodiscard]] static bool DirectoryExistsS3(const std::string& path);
  [[nodiscard]] static bool LoadFileInMemoryS3(const std::string& url, std::string& contents);
  // The object, which must be exactly size bytes long.
  [[nodiscard]] static bool LoadFileInMemoryS3(const std::string& url, std::string& contents, uint64_t size);
  [[nodiscard]] static bool CreateFileWithContentsS3(const std::string& url, const void* data, uint64_t size);
  // Download of an object to a local file.
  [[nodiscard]] static bool FileCopyS3(const std::string& source, const std::string& destination);
  // Upload of a local file (the S3 branch of FileCopyLocal).
  [[nodiscard]] static bool FileCopyLocalToS3(const std::string& source, const std::string& destination);

  // ---- S3 settings and queries ----
  static void SetAwsS3Region(std::string region);  // prints "SetAwsS3Region(<region>)"
  [[nodiscard]] static std::string GetAwsS3Region();
  // "AES256" or "aws:kms"; any other name clears it. Always true.
  static bool SetServerSideEncryption(const std::string& kind);
  // The bucket's region (the empty answer is "us-east-1"), asked up to five
  // times; false after three lines on standard error.
  [[nodiscard]] static bool GetBucketLocation(const std::string& bucket, std::string& region);
  // The reply code of a failing access (-1: no reply); raises when the
  // access succeeds or the host type has no such query.
  [[nodiscard]] static int GetErrorCode(const std::string& location, int hostType = 0);
  // Appends the user's text for a failing access with that code.
  static void GetRemoteError(const std::string& location, int code, std::ostringstream& out);

  [[nodiscard]] static bool FileExistsHttp(const std::string& url);
  // The same, telling a server that cannot be reached from a missing file:
  // when false, unreachable is the transport's reason (connection refused,
  // timed out, name not resolved) if no attempt got any reply, else empty.
  [[nodiscard]] static bool FileExistsHttp(const std::string& url, std::string& unreachable);
  [[nodiscard]] static uint64_t FileSizeHttp(const std::string& url);
  [[nodiscard]] static bool LoadFileInMemoryHttp(const std::string& url, std::string& contents);
  // The file, which must be exactly size bytes long.
  [[nodiscard]] static bool LoadFileInMemoryHttp(const std::string& url, std::string& contents, uint64_t size);
  // Download to a local file; http and https sources.
  [[nodiscard]] static bool FileCopyHttp(const std::string& source, const std::string& destination);
  // The size of a web file, telling an unknown size (no accepted reply, or
  // no usable length) apart from an empty file: false when unknown.
  [[nodiscard]] static bool QueryFileSizeHttp(const std::string& url, uint64_t& size);

  // An Azure blob URL "https://<account>.<host rest>/<container>[/<blob>]"
  // taken apart (scheme in any case); false after an "ERROR: File " line.
  [[nodiscard]] static bool DecomposeAzureDetails(const std::string& url, std::string& account, std::string& host,
                                                  std::string& container, std::string& blob);
  [[nodiscard]] static bool DecomposeAzure(const std::string& url, std::string& container, std::string& blob);
  [[nodiscard]] static bool FileExistsAzure(const std::string& url);
  [[nodiscard]] static uint64_t FileSizeAzure(const std::string& url);
  [[nodiscard]] static bool LoadFileInMemoryAzure(const std::string& url, std::string& contents);
  // The blob, which must be exactly size bytes long.
  [[nodiscard]] static bool LoadFileInMemoryAzure(const std::string& url, std::string& contents, uint64_t size);
  [[nodiscard]] static bool CreateFileWithContentsAzure(const std::string& url, const void* data, uint64_t size);
  [[nodiscard]] static bool DirectoryExistsAzure(const std::string& url);
  // Local file to blob or blob to local file.
  [[nodiscard]] static bool FileCopyAzure(const std::string& source, const std::string& destination);
  [[nodiscard]] static bool FileCopyFromAzure(const std::string& source, const std::string& destination);
  [[nodiscard]] static bool FileCopyToAzure(const std::string& source, const std::string& destination);
};

}  // namespace infra
