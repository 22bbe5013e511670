#pragma once

#include "lib/result.hpp"

#include <string>

namespace lib {

// The body of the response to an HTTP GET of `url`, trimmed, whatever the response status.
// Up to 10 redirects are followed; proxies come from the usual environment variables.
Result<std::string> GetURLContent(const std::string& url);

}  // namespace lib
