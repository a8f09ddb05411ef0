/*
 * Keeps the replay record as a boost property tree. Setters put values under fixed dotted keys
 * (system, docker, command_line, hash_table_build, vardex_config, inputs), and getters read them
 * back, checking docker entries again on the way out. Read replaces the whole tree from a JSON
 * file. Write serialises the tree to a local file; for a remote record path it stages the file in
 * m_localDir and hands it to the copy function installed with SetRemoteCopy. Read and Write check
 * m_enabled first and need a non-empty record path.
 */
#include "infra/debug/replay_config.h"

#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/tokenizer.hpp>

#include "infra/debug/internal/log.h"
#include "infra/util/cmd_line_utils.h"
#include "infra/util/vardex_exception.h"

namespace pt = boost::property_tree;
using debug_internal::LogInfo;

namespace {

// Shared by every ReplayConfig instance and atomic, so the copy function can be installed while
// another thread writes a record. Until it is installed, a remote Write has no copy step and takes
// the failure branch.
std::atomic<ReplayConfig::RemoteCopyFn> g_remoteCopy{nullptr};

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// A local path in the file-access layer's sense: no "://" in it, or the
// "localhost://" scheme.
bool IsLocalPath(const std::string& path) {
  return path.find("://") == std::string::npos || StartsWithNoCase(path, "localhost://");
}

// char_separator drops empty tokens by default, so "a::b" counts 2, ":a" counts 1 and "a:b:"
// counts 2; the validators accept or reject on this count.
size_t CountTokens(const std::string& text, const char* sep) {
  boost::char_separator<char> separator(sep);
  boost::tokenizer<boost::char_separator<char>> tokens(text, separator);
  return static_cast<size_t>(std::distance(tokens.begin(), tokens.end()));
}

}  // namespace

// Allocated once and never deleted, so the record stays usable during static destruction; the
// local static makes construction on the first call thread-safe.
ReplayConfig* ReplayConfig::Instance() {
  static ReplayConfig* const m_Instance = new ReplayConfig;
  return m_Instance;
}

void ReplayConfig::SetRemoteCopy(RemoteCopyFn fn) { g_remoteCopy.store(fn); }

ReplayConfig::RemoteCopyFn ReplayConfig::GetRemoteCopy() { return g_remoteCopy.load(); }

void ReplayConfig::Read(const std::string& path) {
  // An empty path keeps the current record path, so Read("") re-reads the same file.
  if (!path.empty()) m_cfgFilePath = path;
  Read();
}

void ReplayConfig::Read() {
  if (!m_enabled) {
    LogInfo("Replay is disabled - will not read file");
    return;
  }
  VARDEX_ASSERT(m_cfgFilePath.size() != 0, "ReplayConfig::Read: No configuration file provided");
  pt::ptree tree;
  try {
    // Parses into a local tree first. A parse error, or a file that cannot be opened, raises
    // json_parser_error, which becomes VardexException and leaves m_tree unchanged.
    pt::read_json(m_cfgFilePath, tree);
  } catch (const pt::json_parser_error& e) {
    VARDEX_THROW(VardexException, "Could not read ", m_cfgFilePath, ": ", e.what());
  }
  // The parsed tree replaces the record wholesale, dropping any values set before Read.
  m_tree.swap(tree);
}

bool ReplayConfig::Write(const std::string& path) {
  m_cfgFilePath = path;
  return Write();
}

bool ReplayConfig::Write() {
  if (!m_enabled) {
    LogInfo("Replay is disabled - will not write file");
    return false;
  }
  VARDEX_ASSERT(m_cfgFilePath.size() != 0, "ReplayConfig::Write: No configuration file provided");
  const bool remote = !IsLocalPath(m_cfgFilePath);
  std::string localFile;
  if (!remote) {
    localFile = m_cfgFilePath;
  } else if (!m_localDir.empty() && IsLocalPath(m_localDir) && m_cfgFilePath.find('/') != std::string::npos) {
    localFile = m_localDir + m_cfgFilePath.substr(m_cfgFilePath.rfind('/'));
  }
  // An empty or non-local m_localDir, or a remote path without '/', leaves localFile empty and
  // trips this assertion.
  if (localFile.empty()) {
    VARDEX_ASSERT(false, "ReplayConfig::Write: Can't derive local filename from ", m_localDir, " and ",
                  m_cfgFilePath);
  }
  LogInfo("Replay - writing " + localFile);
  bool ok = true;
  try {
    // The final true asks for pretty-printed output. A write error only warns, so a remote record
    // still goes on to the copy step with ok false.
    pt::write_json(localFile, m_tree, std::locale(), true);
  } catch (const pt::json_parser_error& e) {
    ok = false;
    LogInfo("WARNING: Replay - Could not write " + localFile + ": " + e.what());
    std::cerr << "WARNING: Could not write replay file " << localFile << ": " << e.what() << std::endl;
  }
  if (!remote) return ok;
  const RemoteCopyFn copy = GetRemoteCopy();
  const std::string what = "Replay - copying from  " + localFile + " to " + m_cfgFilePath;
  // A missing copy function counts as a failed copy. On success this returns ok rather than true,
  // so a failed local write stays false even when the copy works.
  if (copy != nullptr && copy(localFile, m_cfgFilePath)) {
    LogInfo(what + " OK");
    return ok;
  }
  LogInfo(what + " failed");
  VARDEX_ASSERT(false, what, " failed");
  return false;
}

// Only these four exact, case-sensitive names pass; "BAM" and "fastq" fail.
bool ReplayConfig::ValidateInputFileType(const std::string& type) const {
  return type == "fastq1" || type == "fastq2" || type == "bam" || type == "unknown";
}

// Needs exactly two non-empty pieces around ':' and no space: "/data:/mnt" passes, while "/data"
// and "/a:/b:/c" throw.
void ReplayConfig::ValidateDockerVolumeMap(const std::string& map) const {
  if (CountTokens(map, ":") != 2) {
    VARDEX_THROW(VardexException, "Invalid volume map syntax ", "\"", map, "\"", " - Expected syntax: ", "\"",
                 "path1:path2", "\"");
  }
  if (map.find(' ') != std::string::npos) {
    VARDEX_THROW(VardexException, "No spaces allowed in volume map: ", "\"", map, "\"");
  }
}

// Counted the same way, "A=1" passes, but "A=1=2" (three pieces) and "A=" (one piece) throw, so a
// value containing '=' is rejected.
void ReplayConfig::ValidateDockerEnv(const std::string& entry) const {
  if (CountTokens(entry, "=") != 2) {
    VARDEX_THROW(VardexException, "Invalid environment variable syntax ", "\"", entry, "\"",
                 " - Expected syntax: ", "\"", "name=value", "\"");
  }
}

// A failed uname leaves u unspecified, so it is zero-filled and nodename and kernel_release are
// stored as empty strings. version must not be null, since it becomes a std::string.
void ReplayConfig::SetSystem(const char* version) {
  struct utsname u;
  if (uname(&u) != 0) {
    std::fill(reinterpret_cast<char*>(&u), reinterpret_cast<char*>(&u) + sizeof u, '\0');
  }
  m_tree.put("system.vardex_version", std::string(version));
  m_tree.put("system.nodename", std::string(u.nodename));
  m_tree.put("system.kernel_release", std::string(u.release));
}

void ReplayConfig::SetDockerImage(const std::string& image) { m_tree.put("docker.image", image); }

void ReplayConfig::SetDockerUser(const std::string& user) { m_tree.put("docker.user", user); }

void ReplayConfig::SetCommandLine(const std::string& line) { m_tree.put("command_line", line); }

void ReplayConfig::SetCommandLine(int argc, const char* const* argv) {
  std::string line;
  // Joins the masked words with single spaces and then trims white space at both ends, so
  // {"prog","-x"} gives "prog -x", not "prog -x ".
  for (const auto& word : CmdLineUtils().GetMasked(argc, argv)) line += word + " ";
  const auto notSpace = [](char c) { return !std::isspace(static_cast<unsigned char>(c)); };
  line.erase(line.begin(), std::find_if(line.begin(), line.end(), notSpace));
  line.erase(std::find_if(line.rbegin(), line.rend(), notSpace).base(), line.end());
  m_tree.put("command_line", line);
}

void ReplayConfig::SetHashTableInfo(const std::string& swVersion, uint64_t hashTableVersion,
                                    const std::string& commandLineOptions) {
  m_tree.put("hash_table_build.sw_version", swVersion);
  // Stored as decimal text, e.g. 7 becomes "7", because the tree holds strings.
  m_tree.put("hash_table_build.hash_table_version", std::to_string(hashTableVersion));
  m_tree.put("hash_table_build.command_line_options", commandLineOptions);
}

// Every entry is validated before the tree changes, so a bad entry throws and leaves the record
// untouched. add_child appends another volume_map node on each call instead of replacing one, and
// the getter reads the first such node.
void ReplayConfig::SetDockerVolumeList(const std::vector<std::string>& list) {
  for (const auto& map : list) ValidateDockerVolumeMap(map);
  pt::ptree array;
  // The elements have empty keys, which write_json emits as a JSON array.
  for (const auto& map : list) array.push_back({"", pt::ptree(map)});
  m_tree.add_child("docker.volume_map", array);
}

void ReplayConfig::SetDockerEnvList(const std::vector<std::string>& list) {
  for (const auto& entry : list) ValidateDockerEnv(entry);
  pt::ptree array;
  for (const auto& entry : list) array.push_back({"", pt::ptree(entry)});
  m_tree.add_child("docker.environment_variables", array);
}

// Each value is masked with 'X' according to its property name before it is stored; like the
// docker lists, each call appends another vardex_config node.
void ReplayConfig::SetVardexConfig(const std::vector<Property>& props) {
  pt::ptree array;
  for (const auto& p : props) {
    std::string value = p.value;
    CmdLineUtils::MaskIfNeeded(p.name, value, 'X');
    pt::ptree entry;
    entry.put("name", p.name);
    entry.put("value", value);
    array.push_back({"", entry});
  }
  m_tree.add_child("vardex_config", array);
}

// Validates the type, then appends to a copy of the current inputs array and writes that copy back
// with put_child, which replaces the old node. The first call finds no "inputs", logs a bad-path
// warning and starts from an empty array.
void ReplayConfig::AddInputFile(const std::string& path, uint64_t sizeInBytes, const std::string& type) {
  if (!ValidateInputFileType(type)) {
    VARDEX_THROW(VardexException, "Invalid file type ", "\"", type, "\"", " for file ", path);
  }
  pt::ptree entry;
  entry.put("type", type);
  entry.put("path", path);
  entry.put("size_in_bytes", std::to_string(sizeInBytes));
  pt::ptree inputs;
  try {
    inputs = m_tree.get_child("inputs");
  } catch (const pt::ptree_bad_path& e) {
    LogInfo(std::string("WARNING: Replay -- Add Input File bad path ") + e.what());
  }
  inputs.push_back({"", entry});
  m_tree.put_child("inputs", inputs);
}

void ReplayConfig::AddInputFile(const std::string& path, const std::string& type) {
  boost::system::error_code ec;
  // The non-throwing overload reports failure through ec, so a missing or unreadable file is
  // recorded with size 0 after a warning.
  uint64_t size = boost::filesystem::file_size(path, ec);
  if (ec) {
    LogInfo("WARNING: Replay -- Cannot calculate size of file " + path + ": " + ec.message());
    size = 0;
  }
  AddInputFile(path, size, type);
}

// A missing command line reads as "", whereas a missing docker image throws below.
std::string ReplayConfig::GetCommandLine() const { return m_tree.get<std::string>("command_line", ""); }

std::string ReplayConfig::GetDockerImage() const {
  try {
    return m_tree.get<std::string>("docker.image");
  } catch (const pt::ptree_error& e) {
    VARDEX_THROW(VardexException, "Could not get docker image from ", m_cfgFilePath, ": ", e.what());
  }
}

std::string ReplayConfig::GetDockerUser() const { return m_tree.get<std::string>("docker.user", ""); }

// key follows "system.", e.g. "nodename"; a missing key prints a warning to standard error and
// gives "".
std::string ReplayConfig::GetSystemInfo(const std::string& key) const {
  try {
    return m_tree.get<std::string>("system." + key);
  } catch (const pt::ptree_error& e) {
    std::cerr << "WARNING: Could not get system " << key << " from " << m_cfgFilePath << ": " << e.what();
    return "";
  }
}

// Both docker getters share this walk through the validate member pointer. An element that fails
// validation throws VardexException mid-walk, so no partial list is returned.
std::vector<std::string> ReplayConfig::GetDockerList(const char* key, const std::string& warning,
                                                     void (ReplayConfig::*validate)(const std::string&) const) const {
  std::vector<std::string> out;
  const pt::ptree* node = nullptr;
  try {
    node = &m_tree.get_child("docker").get_child(key);
  } catch (const pt::ptree_bad_path& e) {
    LogInfo(warning + e.what());
    return out;
  }
  for (const auto& child : *node) {
    (this->*validate)(child.second.data());
    out.push_back(child.second.data());
  }
  return out;
}

std::vector<std::string> ReplayConfig::GetDockerVolumeList() const {
  return GetDockerList("volume_map", "WARNING: Replay -- Docker Volume List bad path: ",
                       &ReplayConfig::ValidateDockerVolumeMap);
}

std::vector<std::string> ReplayConfig::GetDockerEnvList() const {
  return GetDockerList("environment_variables", "WARNING: Replay -- Docker Environment List bad path:",
                       &ReplayConfig::ValidateDockerEnv);
}

// Values are masked again on the way out, so a record read from a file still gives masked values;
// an element without name or value throws.
std::vector<ReplayConfig::Property> ReplayConfig::GetVardexConfig() const {
  std::vector<Property> out;
  const auto node = m_tree.get_child_optional("vardex_config");
  if (!node) return out;
  for (const auto& child : *node) {
    Property p;
    try {
      p.name = child.second.get<std::string>("name");
      p.value = child.second.get<std::string>("value");
    } catch (const pt::ptree_error& e) {
      VARDEX_THROW(VardexException, "Could not process vardex_config in ", m_cfgFilePath, ": ", e.what());
    }
    CmdLineUtils::MaskIfNeeded(p.name, p.value, 'X');
    out.push_back(std::move(p));
  }
  return out;
}

// size_in_bytes must parse as a uint64_t, so "abc" throws with the text in the message; a missing
// size, type or path throws through the outer handler.
std::vector<ReplayConfig::InputFile> ReplayConfig::GetInputs() const {
  std::vector<InputFile> out;
  const auto node = m_tree.get_child_optional("inputs");
  if (!node) return out;
  for (const auto& child : *node) {
    InputFile f;
    try {
      const std::string size = child.second.get<std::string>("size_in_bytes");
      try {
        f.size_in_bytes = boost::lexical_cast<uint64_t>(size);
      } catch (const boost::bad_lexical_cast& e) {
        VARDEX_THROW(VardexException, "size_in_bytes value ", size, " is not a number in ", m_cfgFilePath, ": ",
                     e.what());
      }
      f.type = child.second.get<std::string>("type");
      f.path = child.second.get<std::string>("path");
    } catch (const pt::ptree_error& e) {
      VARDEX_THROW(VardexException, "Could not get inputs property from ", m_cfgFilePath, ": ", e.what());
    }
    out.push_back(std::move(f));
  }
  return out;
}
