/*
 * Performs one blocking HTTP exchange on a fresh libcurl handle and gathers the outcome in an
 * HttpAnswer. libcurl pulls the request body through readBody and pushes the answer's head and
 * body through appendTo into the answer's strings. The caller then reads the body as text or
 * through jsonBody(), after looking at `error` for a transport failure.
 */
#include "support/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace bgt::test {

using nlohmann::json;

json HttpAnswer::jsonBody() const {
  try {
    return json::parse(body);
  } catch (const json::exception&) {
    return json();
  }
}

namespace {

struct ReadState {
  const std::string* body;
  size_t off = 0;
};

size_t readBody(char* buf, size_t size, size_t n, void* p) {
  auto* st = static_cast<ReadState*>(p);
  // Becomes 0 once the body is used up, which libcurl takes as the end of the upload. A 10-byte
  // body read through a 4-byte buffer gives 4, 4, 2, then 0.
  size_t m = std::min(size * n, st->body->size() - st->off);
  std::memcpy(buf, st->body->data() + st->off, m);
  st->off += m;
  return m;
}

size_t appendTo(char* buf, size_t size, size_t n, void* p) {
  static_cast<std::string*>(p)->append(buf, size * n);
  // A count other than the one offered would make libcurl abort the transfer.
  return size * n;
}

}  // namespace

HttpAnswer httpRequest(const HttpRequest& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpAnswer a;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  // No "Expect: 100-continue" wait unless a test asks for it.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& t : req.connectTo) connectTo = curl_slist_append(connectTo, t.c_str());
  ReadState rs{&req.body};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // An empty string also overrides proxies named in environment variables.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // CUSTOMREQUEST changes only the method word; without NOBODY libcurl would still expect a body
  // after the head.
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // An empty POST or PUT also takes the upload path, so it announces a length of 0 or sends an
  // empty chunked body.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &rs);
    if (req.chunked) {
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    } else {
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo);
  if (!req.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, appendTo);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) a.error = curl_easy_strerror(rc);
  // Stays 0 when no status line came. A transfer that breaks later can leave both a status and an
  // `error`.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(c);
  return a;
}

}  // namespace bgt::test
