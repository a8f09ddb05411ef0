// Host types and the pure text operations that take locations apart.

#include <cctype>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "infra/storage/file_utils.h"
#include "infra/storage/internal/location.h"
#include "infra/util/cmd_line_utils.h"
#include "infra/util/vardex_exception.h"

namespace infra {

const char* const g_hosttype_str[7] = {"", "localhost://", "s3://", "http://", "https://", "fifo://", "https://"};

const std::vector<std::string> g_hosttype_prefix(std::begin(g_hosttype_str), std::end(g_hosttype_str));

namespace {

// Equals the number of entries in g_hosttype_str. The scans and GetHostTypePrefix bound their
// indexes by it.
constexpr int kHostTypeCount = 7;

// The last two labels of the Azure blob storage domain. Matched with case, so
// an http(s) URL that carries it anywhere (even in its query) counts as Azure.
const char kAzureDomainSuffix[] = "windows.net";

// "%XY" sequences replaced by their bytes; false on a malformed one.
bool PercentDecode(const std::string& text, std::string& out) {
  // On failure, out holds only the bytes decoded before the bad sequence.
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' needs two hex digits after it. "a%20b" gives "a b", while "%zz", or "%4" or "50%" at
    // the end, fails.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
    i += 2;
  }
  return true;
}

// "://" anywhere in the text counts, not only after a leading scheme.
bool HasScheme(const std::string& location) { return location.find("://") != std::string::npos; }

// Splits at the last '/': no '/' gives directory "." and the whole text.
void SplitAtLastSlash(const std::string& text, std::string& directory, std::string& filename) {
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos) {
    directory = ".";
    filename = text;
    return;
  }
  directory = text.substr(0, slash);
  filename = text.substr(slash + 1);
}

}  // namespace

bool StringStartsWith(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

namespace storage_internal {

// Strips the local host-type prefix, compared without case, when present. Any other text is
// returned as it is.
std::string LocalPathOf(const std::string& location) {
  const std::string prefix = g_hosttype_str[FileUtils::kHostLocal];
  if (StringStartsWith(location, prefix)) return location.substr(prefix.size());
  return location;
}

std::string UrlPath(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t pathStart = url.find_first_of("/?#", authority);
  if (pathStart == std::string::npos || url[pathStart] != '/') return std::string();
  const size_t pathEnd = url.find_first_of("?#", pathStart);
  return url.substr(pathStart, pathEnd == std::string::npos ? std::string::npos : pathEnd - pathStart);
}

}  // namespace storage_internal

int FileUtils::GetHostType(const std::string& location) {
  if (!HasScheme(location)) return kHostLocal;
  if ((StringStartsWith(location, g_hosttype_str[kHostHttp]) ||
       StringStartsWith(location, g_hosttype_str[kHostHttps])) &&
      location.find(kAzureDomainSuffix) != std::string::npos) {
    return kHostAzure;
  }
  for (int code = 0; code < kHostTypeCount; ++code) {
    const char* prefix = g_hosttype_str[code];
    if (*prefix != '\0' && StringStartsWith(location, prefix)) return code;
  }
  return kHostUnknown;
}

// -1 for an empty list. kHostUnknown as soon as any entry's type differs from the first entry's.
int FileUtils::GetHostType(const std::vector<std::string>& locations) {
  if (locations.empty()) return -1;
  const int first = GetHostType(locations.front());
  for (size_t i = 1; i < locations.size(); ++i) {
    if (GetHostType(locations[i]) != first) return kHostUnknown;
  }
  return first;
}

// One bit per host type, at the bit index equal to its code.
unsigned FileUtils::GetHostTypeMask(const std::string& location) { return 1u << GetHostType(location); }

unsigned FileUtils::GetHostTypeMask(const std::vector<std::string>& locations) {
  unsigned mask = 0;
  // An empty list gives 0.
  for (const std::string& location : locations) mask |= GetHostTypeMask(location);
  return mask;
}

const char* FileUtils::GetHostTypePrefix(int hostType) {
  // Codes outside 1 to kHostTypeCount-1 fall back to the empty entry 0.
  if (hostType > 0 && hostType < kHostTypeCount) return g_hosttype_str[hostType];
  return g_hosttype_str[0];
}

void FileUtils::GetPathAndFilename(const std::string& location, std::string& directory, std::string& filename) {
  if (StringStartsWith(location, g_hosttype_str[kHostHttp]) ||
      StringStartsWith(location, g_hosttype_str[kHostHttps])) {
    SplitAtLastSlash(storage_internal::UrlPath(location), directory, filename);
    return;
  }
  // Without this case the split would give "." and ".", not "." and an empty name.
  if (location == ".") {
    directory = ".";
    filename.clear();
    return;
  }
  SplitAtLastSlash(location, directory, filename);
}

int FileUtils::GetHostTypeAndPath(const std::string& location, std::string& directory, std::string& filename) {
  if (!HasScheme(location)) {
    GetPathAndFilename(location, directory, filename);
    return kHostLocal;
  }
  // "https" is tested before "http", which is also a prefix of it. Unlike GetHostType, this never
  // returns kHostAzure.
  if (StringStartsWith(location, "https")) {
    GetPathAndFilename(location, directory, filename);
    return kHostHttps;
  }
  if (StringStartsWith(location, "http")) {
    GetPathAndFilename(location, directory, filename);
    return kHostHttp;
  }
  for (int code = 0; code < kHostTypeCount; ++code) {
    const std::string prefix = g_hosttype_str[code];
    if (!prefix.empty() && StringStartsWith(location, prefix)) {
      GetPathAndFilename(location.substr(prefix.size()), directory, filename);
      return code;
    }
  }
  return kHostUnknown;
}

void FileUtils::GetShortUrl(const std::string& location, std::string& shortUrl) {
  const int hostType = GetHostType(location);
  if (hostType == kHostHttp || hostType == kHostHttps) {
    // Drops everything from the first '?'. URLs typed as Azure, and all other locations, are
    // copied unchanged.
    shortUrl = location.substr(0, location.find('?'));
    return;
  }
  shortUrl = location;
}

std::string FileUtils::AbsolutePath(const std::string& location) {
  if (GetHostType(location) != kHostLocal) return location;
  // The local prefix is stripped, then the path is made absolute against the current directory.
  return boost::filesystem::absolute(storage_internal::LocalPathOf(location)).string();
}

void FileUtils::Decompose(const std::string& location, std::string& directory, std::string& filename) {
  const int hostType = GetHostType(location);
  if (hostType == kHostLocal) {
    // boost::filesystem::canonical resolves links and dot segments, and throws if the path does
    // not exist.
    const boost::filesystem::path canonical = boost::filesystem::canonical(storage_internal::LocalPathOf(location));
    directory = canonical.parent_path().string();
    filename = canonical.filename().string();
    return;
  }
  const size_t prefixLength = std::string(g_hosttype_str[hostType]).size();
  const std::string rest = location.substr(std::min(prefixLength, location.size()));
  const size_t slash = rest.rfind('/');
  if (slash == std::string::npos) {
    directory = rest;
    filename.clear();
    return;
  }
  directory = rest.substr(0, slash);
  filename = rest.substr(slash + 1);
}

bool FileUtils::DecomposeS3(const std::string& url, std::string& bucket, std::string& key) {
  const std::string prefix = g_hosttype_str[kHostS3];
  if (!StringStartsWith(url, prefix)) {
    storage_internal::PrintOut("ERROR: File " + url + " is not an S3 URI\n");
    return false;
  }
  const size_t slash = url.find('/', prefix.size());
  if (slash == std::string::npos) {
    storage_internal::PrintOut("ERROR: File " + url + " is not a valid S3 location (missing key)\n");
    return false;
  }
  bucket = url.substr(prefix.size(), slash - prefix.size());
  key = url.substr(slash + 1);
  if (bucket.empty() || key.empty()) {
    storage_internal::PrintOut("File " + url + " is not a valid S3 URI (missing bucket or key)\n");
    return false;
  }
  return true;
}

std::string FileUtils::GetLocalFilename(const std::string& location, const std::string& localDirectory) {
  const int type = GetHostType(location);
  if (type == kHostLocal) return location;
  // A web or blob URL's query and fragment (a pre-signed URL's signature)
  // are no part of the file's name, and its path is percent-encoded; an
  // object key is taken as it is.
  std::string name;
  bool valid = true;
  if (type == kHostHttp || type == kHostHttps || type == kHostAzure) {
    const std::string path = storage_internal::UrlPath(location);
    valid = PercentDecode(path.substr(path.rfind('/') + 1), name);
  } else {
    const size_t slash = location.rfind('/');
    // An object location with no '/' is returned as it is, not placed in localDirectory.
    if (slash == std::string::npos) return location;
    name = location.substr(slash + 1);
  }
  // Decoding "%2F" or "%00" can put a '/' or a NUL byte in the name. These, and "." or "..", are
  // refused so that the name is a single entry inside localDirectory.
  if (!valid || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    INFRA_THROW("Can't name a local copy of ", CmdLineUtils::MaskUrlSecrets(location),
                ": its last path segment is not a file name");
  }
  return localDirectory + "/" + name;
}

std::string FileUtils::PathToNamedFifoUri(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return "fifo:/" + path.substr(0, slash + 1) + "fifo." + path.substr(slash + 1);
}

std::string FileUtils::NamedFifoUriToNormalPath(const std::string& uri) {
  static const std::string kMarker = "/fifo.";
  if (uri.compare(0, 7, "fifo://") != 0) return uri;
  const size_t marker = uri.rfind(kMarker);
  if (marker == std::string::npos) return uri;
  return uri.substr(6, marker + 1 - 6) + uri.substr(marker + kMarker.size());
}

std::string FileUtils::NamedFifoUriToFifoPath(const std::string& uri) {
  if (uri.compare(0, 7, "fifo://") != 0) return uri;
  return uri.substr(6);
}

}  // namespace infra
