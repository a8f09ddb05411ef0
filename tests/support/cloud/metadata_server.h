// A stand-in instance-metadata service (metadata_server.py) on 127.0.0.1 on
// a port of its own: replies are files of a folder the test fills (Reply),
// and every request is logged (Requests). Stopped when the object goes.
#pragma once

#include <string>

#include "support/test_support.h"
#include "support/web/web_servers.h"

namespace runfold_test {

class MetadataServer {
 public:
  MetadataServer();
  // host:port
  std::string Endpoint() const;
  // The reply to path ("/latest/meta-data/instance-id"): body and status.
  void Reply(const std::string& path, const std::string& body, int status = 200);
  // One line per request so far: path with query, a tab, the Metadata header.
  std::string Requests() const;

 private:
  TempDir m_dir;
  ChildProcess m_process;
  int m_port = 0;
};

}  // namespace runfold_test
