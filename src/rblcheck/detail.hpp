#pragma once

#include "rblcheck/rblcheck.hpp"

#include "lib/result.hpp"

#include <cstdint>
#include <string>

// Pieces shared by the files of the module.
namespace rblcheck::detail {

// Asks `zone` about `ip` (an A query through dig) and classifies the answer.
Answer ask_zone(const std::string& ip, const std::string& zone);

// The zone's TXT reason for listing `ip`, its surrounding double quotes removed.
std::string ask_reason(const std::string& ip, const std::string& zone);

// Fetches the IP-echo service at `url` and writes its answer to the IP list (mode 0644).
// "Unable to get IP" is logged when the service cannot be reached, and the list is left as is.
void write_ip_list_from(const Settings& settings, const std::string& url);

// Opens a `scan` row of run `uuid` for `ip`; its ID, or 0 on failure (logged).
std::int64_t createScanID(const Settings& settings, const std::string& ip, const std::string& uuid);

}  // namespace rblcheck::detail
