// ReplayConfig: the replay record, a JSON document describing how a run was
// made (command line, container, system, hash-table build, configuration
// properties, input files) so that it can be replayed.
//
// The diagnostics dump enables the process-wide record and writes it next to
// its other files; the converter fills nothing in, so that file holds an
// empty object. Write goes to a local path, or (with a local staging
// directory) through a local copy to a remote destination. Read parses a
// local file and replaces the document only after a complete parse.
//
// Errors: a missing record path is an assertion failure; bad volume maps,
// environment entries, file types, missing properties and non-numeric sizes
// raise VardexException; an unwritable file only warns.
//
// Thread safety: none beyond the creation of the instance; callers sharing a
// record serialise their calls (in this program only the dumping thread uses
// it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

class ReplayConfig {
 public:
  struct Property {
    std::string name;
    std::string value;
  };
  struct InputFile {
    std::string path;
    uint64_t size_in_bytes = 0;
    std::string type;
  };

  // The process-wide record, created on first use (thread-safe).
  static ReplayConfig* Instance();
  // A separate record (tests, tools); the system uses Instance().
  ReplayConfig() = default;

  void Read();
  // A non-empty path becomes the record path first.
  void Read(const std::string& path);
  // True when the local file was written (and, for a remote destination,
  // copied). False when disabled or when the file could not be written.
  [[nodiscard]] bool Write();
  // The path always becomes the record path, also when empty.
  [[nodiscard]] bool Write(const std::string& path);

  [[nodiscard]] bool ValidateInputFileType(const std::string& type) const;
  void ValidateDockerVolumeMap(const std::string& map) const;
  void ValidateDockerEnv(const std::string& entry) const;

  void SetSystem(const char* version);
  void SetDockerImage(const std::string& image);
  void SetDockerUser(const std::string& user);
  void SetCommandLine(const std::string& line);
  void SetCommandLine(int argc, const char* const* argv);
  void SetHashTableInfo(const std::string& swVersion, uint64_t hashTableVersion,
                        const std::string& commandLineOptions);
  void SetDockerVolumeList(const std::vector<std::string>& list);
  void SetDockerEnvList(const std::vector<std::string>& list);
  void SetVardexConfig(const std::vector<Property>& props);
  void AddInputFile(const std::string& path, uint64_t sizeInBytes, const std::string& type);
  void AddInputFile(const std::string& path, const std::string& type);

  [[nodiscard]] std::string GetCommandLine() const;
  [[nodiscard]] std::string GetDockerImage() const;
  [[nodiscard]] std::string GetDockerUser() const;
  [[nodiscard]] std::string GetSystemInfo(const std::string& key) const;
  [[nodiscard]] std::vector<std::string> GetDockerVolumeList() const;
  [[nodiscard]] std::vector<std::string> GetDockerEnvList() const;
  [[nodiscard]] std::vector<Property> GetVardexConfig() const;
  [[nodiscard]] std::vector<InputFile> GetInputs() const;

  const std::string& CfgFilePath() const { return m_cfgFilePath; }
  const boost::property_tree::ptree& Tree() const { return m_tree; }

  // Copies a finished local record to a remote destination. The file-access
  // layer sits above this library and installs it; without it a remote copy
  // fails.
  using RemoteCopyFn = bool (*)(const std::string& localFile, const std::string& destination);
  static void SetRemoteCopy(RemoteCopyFn fn);
  [[nodiscard]] static RemoteCopyFn GetRemoteCopy();

  // When false, Read and Write only log that replay is disabled.
  bool m_enabled = true;

 private:
  // The "docker.<key>" array, each element validated; a missing key logs
  // warning + the tree's error text and gives an empty list.
  std::vector<std::string> GetDockerList(const char* key, const std::string& warning,
                                         void (ReplayConfig::*validate)(const std::string&) const) const;

  std::string m_cfgFilePath;
  boost::property_tree::ptree m_tree;
  std::string m_localDir;
};
