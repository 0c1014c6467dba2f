// The scripted browser: loads the authorize page and follows its redirect.
#include <curl/curl.h>

#include "testing/fake_idp/fake_idp.h"

namespace pelora::testing {

namespace {

// libcurl may hand over the body in several pieces, so each is appended. Returning any count other
// than the bytes received would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One GET without following redirects.
bool Get(const std::string& url, const std::string& ca_file, bool ipv6_only, int& status, std::string& body,
         std::string& location, std::string& error) {
  CURL* h = curl_easy_init();
  if (!h) return error = "no curl", false;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // Keeps libcurl from using signals for its timeouts, which matters when other threads are
  // running.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  if (ipv6_only) curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V6));
  CURLcode rc = curl_easy_perform(h);
  bool ok = rc == CURLE_OK;
  if (!ok) {
    error = url + ": " + curl_easy_strerror(rc);
  } else {
    long code = 0;
    // An error status such as 400 still counts as success here: only a failed transfer makes the
    // function return false.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    char* redirect = nullptr;
    // libcurl fills this in because it was not told to follow redirects. The string belongs to the
    // handle, so it is copied before the cleanup below.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) location = redirect;
  }
  curl_easy_cleanup(h);
  return ok;
}

}  // namespace

BrowseResult Browse(const std::string& authorize_url, const std::string& ca_file, bool callback_over_ipv6) {
  BrowseResult r;
  std::string body;
  if (!Get(authorize_url, ca_file, false, r.authorize_status, body, r.redirect, r.error)) return r;
  if (r.redirect.empty()) {
    r.error = "the authorize page answered " + std::to_string(r.authorize_status) + " without a redirect";
    return r;
  }
  std::string ignored;
  // The result is not checked: a failed callback leaves its status at 0 and its reason in the
  // error field.
  Get(r.redirect, {}, callback_over_ipv6, r.callback_status, r.callback_body, ignored, r.error);
  return r;
}

}  // namespace pelora::testing
