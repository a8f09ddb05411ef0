/*
 * Starts a Python metadata server in a scratch directory and reads its port from the first line it
 * prints. Reply writes a body file and a matching .status file under that directory for the server
 * to serve, and Requests reads the request log the server keeps there.
 */
#include "support/cloud/metadata_server.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

namespace runfold_test {

MetadataServer::MetadataServer() {
  m_process = ChildProcess({runfold_test::PythonInterpreter(), RUNFOLD_METADATA_SERVER, m_dir.path()},
                           m_dir.file("server.log"), true);
  // atoi gives 0 for an empty or non-numeric line, such as when the server exits before printing,
  // and the check below then shows the server's log.
  m_port = std::atoi(m_process.ReadLine().c_str());
  EXPECT_GT(m_port, 0) << ReadFile(m_dir.file("server.log"));
}

std::string MetadataServer::Endpoint() const { return "127.0.0.1:" + std::to_string(m_port); }

void MetadataServer::Reply(const std::string& path, const std::string& body, int status) {
  const std::string file = m_dir.path() + path;
  boost::filesystem::create_directories(boost::filesystem::path(file).parent_path());
  WriteFile(file, body);
  WriteFile(file + ".status", std::to_string(status));
}

std::string MetadataServer::Requests() const {
  const std::string log = m_dir.file("requests.log");
  return boost::filesystem::exists(log) ? ReadFile(log) : std::string();
}

}  // namespace runfold_test
