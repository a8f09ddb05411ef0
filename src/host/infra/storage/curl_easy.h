// infra::CurlEasy: one GET at a time with request header lines, over a
// libcurl handle of its own (the token request of the Azure instance
// identity sends "Metadata: true").
//
// Get sends the header lines added so far, follows redirects only within
// the same scheme, host and port, takes its proxy from the client
// configuration (CloudServices::GetAwsClientConfiguration) unless
// SetNoProxy(true) sends it direct, and gives up after
// CloudServices::RequestTimeoutMs. Any completed exchange returns its body,
// whatever its status (GetResponseCode); a transfer that fails raises
// CurlEasy::CurlException with libcurl's result (GetResponseCode is then 0).
// Options set by one Get stay on the handle for the next.
//
// Owns its handle and header list; not copied; confined to one thread.
#pragma once

#include <curl/curl.h>

#include <exception>
#include <sstream>
#include <string>

namespace infra {

class CurlEasy {
 public:
  class CurlException : public std::exception {
   public:
    explicit CurlException(CURLcode code) : m_code(code) {}
    const char* what() const noexcept override { return curl_easy_strerror(m_code); }
    CURLcode code() const { return m_code; }

   private:
    CURLcode m_code;
  };

  // Raises CurlException(CURLE_FAILED_INIT) when libcurl gives no handle.
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  // A line "<name>: <value>".
  void AddHeader(const std::string& line);
  void SetNoProxy(bool noProxy) { m_noProxy = noProxy; }
  std::string Get(const std::string& url);
  [[nodiscard]] long GetResponseCode() const { return m_responseCode; }

  // libcurl's write callback; userp is the CurlEasy.
  static size_t write_data(void* buffer, size_t size, size_t nmemb, void* userp);

 private:
  CURL* m_curl = nullptr;
  curl_slist* m_headers = nullptr;
  long m_responseCode = 0;
  std::ostringstream m_body;
  bool m_noProxy = false;
};

}  // namespace infra
