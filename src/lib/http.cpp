#include "lib/http.hpp"

#include "lib/exec.hpp"
#include "lib/files.hpp"

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>

namespace lib {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Receives the body in pieces; false stops the transfer.
using BodySink = std::function<bool(std::string_view)>;

std::size_t deliver_body(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t length = size * count;
  return (*static_cast<BodySink*>(user))(std::string_view(data, length)) ? length : 0;
}

// Sends an HTTP GET for `url` with the program's client settings, hands the body to `sink` and
// returns the response status.
Result<long> perform_get(const std::string& url, BodySink sink) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    return Error("Get \"" + url + "\": cannot create an HTTP client");
  }
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, deliver_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    return Error("Get \"" + url + "\": " + curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

Status check_status(const std::string& url, long status) {
  if (status < 200 || status > 299) {
    return Error("Get \"" + url + "\": response status " + std::to_string(status));
  }
  return Status::ok();
}

}  // namespace

Result<std::string> GetURLContent(const std::string& url) {
  std::string body;
  auto status = perform_get(url, [&body](std::string_view piece) {
    body.append(piece);
    return true;
  });
  if (!status) {
    return status.error();
  }
  return trim(body);
}

Result<std::string> download(const std::string& url, std::size_t max_size) {
  std::string body;
  bool too_long = false;
  auto status = perform_get(url, [&](std::string_view piece) {
    too_long = piece.size() > max_size - body.size();
    if (!too_long) {
      body.append(piece);
    }
    return !too_long;
  });
  if (too_long) {
    return Error("Get \"" + url + "\": body longer than " + std::to_string(max_size) + " bytes");
  }
  if (!status) {
    return status.error();
  }
  TRY(check_status(url, *status));
  return body;
}

Status download_to_fd(const std::string& url, int fd) {
  const std::string body_name = "body of " + url;
  Status written;
  auto status = perform_get(url, [&](std::string_view piece) {
    written = write_all(fd, piece, body_name);
    return static_cast<bool>(written);
  });
  TRY(written);
  if (!status) {
    return status.error();
  }
  return check_status(url, *status);
}

std::string url_escape(std::string_view text) {
  static constexpr char k_digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += k_digits[byte >> 4U];
      out += k_digits[byte & 0xFU];
    }
  }
  return out;
}

}  // namespace lib
