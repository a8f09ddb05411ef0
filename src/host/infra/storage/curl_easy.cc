/*
 * Each Get re-applies the transport options, resets the body and response code, then runs the
 * request through the same-origin redirect walker. The walker's reset callback empties the body,
 * so text written by an earlier hop is not kept with the final one.
 */
#include "infra/storage/curl_easy.h"

#include "infra/storage/cloud_services.h"
#include "infra/storage/http_client.h"
#include "infra/storage/internal/curl_transport.h"

namespace infra {

namespace {

// Same-origin hops a request may take.
constexpr int kMaxRedirects = 5;

}  // namespace

CurlEasy::CurlEasy() {
  storage_internal::CurlGlobalInit();
  m_curl = curl_easy_init();
  if (m_curl == nullptr) throw CurlException(CURLE_FAILED_INIT);
}

CurlEasy::~CurlEasy() {
  if (m_curl != nullptr) curl_easy_cleanup(m_curl);
  if (m_headers != nullptr) curl_slist_free_all(m_headers);
}

void CurlEasy::AddHeader(const std::string& line) {
  curl_slist* list = curl_slist_append(m_headers, line.c_str());
  // curl_slist_append answers null when it fails; keeping the old pointer then drops only this
  // line instead of losing the whole list.
  if (list != nullptr) m_headers = list;
}

size_t CurlEasy::write_data(void* buffer, size_t size, size_t nmemb, void* userp) {
  auto* self = static_cast<CurlEasy*>(userp);
  const size_t n = size * nmemb;
  // The whole chunk is taken and its full size returned; a smaller return would make libcurl abort
  // the transfer.
  self->m_body.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(n));
  return n;
}

std::string CurlEasy::Get(const std::string& url) {
  storage_internal::ApplyTransportOptions(m_curl, url, CloudServices::GetAwsClientConfiguration(), m_noProxy);
  curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, CloudServices::RequestTimeoutMs());
  // The same low-speed floor as every other request.
  curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, storage_internal::kLowSpeedBytesPerSecond);
  curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, HttpClient::StallSeconds());
  curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CurlEasy::write_data);
  curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
  if (m_headers != nullptr) curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
  // Cleared before the request so a reused object never returns text from its previous Get.
  m_body.str(std::string());
  m_body.clear();
  m_responseCode = 0;
  const CURLcode rc = storage_internal::PerformFollowingSameOrigin(m_curl, url, kMaxRedirects, [this] {
    m_body.str(std::string());
    m_body.clear();
  });
  // On a failed transfer the response code stays at the 0 set above, since getinfo is not reached.
  if (rc != CURLE_OK) throw CurlException(rc);
  curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &m_responseCode);
  return m_body.str();
}

}  // namespace infra
