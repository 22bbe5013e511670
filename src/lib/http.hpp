#pragma once

#include "lib/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lib {

// The bounds of one transfer. The program counts the body itself and ends the client the moment
// it passes `max_bytes`, whatever the server announced; curl alone does not, for a body whose
// size is not announced.
struct TransferLimits {
  std::size_t max_bytes = 1024 * 1024;
  std::chrono::seconds max_time{300};  // the whole transfer, redirects included
  // A transfer slower than `low_speed_bytes` a second for `low_speed_time` is ended.
  std::size_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
  // Only https, on the first request and on every redirect; otherwise http and https are
  // allowed, but a redirect from https never leads back to http.
  bool https_only = false;
};

// Takes the body of a response piece by piece as it arrives; an error ends the transfer.
using BodyReader = std::function<Status(std::string_view piece)>;

// The body of the response to an HTTP GET of `url`, trimmed, whatever the response status.
// Up to 10 redirects are followed; proxies come from the usual environment variables. The
// default limits apply.
Result<std::string> GetURLContent(const std::string& url);

// Streams the body of the response to an HTTP GET of `url` to `reader`, never holding it in
// memory, with the client settings of GetURLContent. Fails on a transport error, on a body over
// `limits`, on an error of `reader`, and on a response status outside 200-299 (known only at
// the end: what `reader` took by then is the body of a 1xx or 3xx response; the page of a status
// from 400 up is never read).
Status fetch(const std::string& url, const TransferLimits& limits, const BodyReader& reader);

// The body of the response to an HTTP GET of `url`, byte for byte; fails as `fetch` does.
Result<std::string> download(const std::string& url, const TransferLimits& limits);

// As `download`, but a response status 404 (Not Found) gives nothing: the server does not
// publish `url`.
Result<std::optional<std::string>> download_if_published(const std::string& url,
                                                         const TransferLimits& limits);

// `text` with every byte other than the unreserved URL characters (letters, digits, "-", ".",
// "_", "~") written as "%" and two upper-case hex digits: one path segment of a URL.
std::string url_escape(std::string_view text);

}  // namespace lib
