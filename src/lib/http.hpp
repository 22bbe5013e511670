#pragma once

#include "lib/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace lib {

// The body of the response to an HTTP GET of `url`, trimmed, whatever the response status.
// Up to 10 redirects are followed; proxies come from the usual environment variables.
Result<std::string> GetURLContent(const std::string& url);

// The body of the response to an HTTP GET of `url`, byte for byte, with the client settings of
// GetURLContent. Fails on a transport error, on a response status outside 200-299 and on a body
// longer than `max_size` bytes.
Result<std::string> download(const std::string& url, std::size_t max_size);

// Writes the body of the response to an HTTP GET of `url` to the open descriptor `fd` as it
// arrives, never holding all of it in memory, with the client settings of GetURLContent. A
// regular file behind `fd` is written from its start, and truncated first. Fails on a
// transport or write error and on a response status outside 200-299; what was written by then stays
// written.
Status download_to_fd(const std::string& url, int fd);

// `text` with every byte other than the unreserved URL characters (letters, digits, "-", ".",
// "_", "~") written as "%" and two upper-case hex digits: one path segment of a URL.
std::string url_escape(std::string_view text);

}  // namespace lib
