#pragma once

#include "rblcheck/rblcheck.hpp"

#include "lib/effective_user.hpp"
#include "lib/result.hpp"
#include "lib/sqlite.hpp"

#include <cstdint>
#include <optional>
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

// The rights of `settings.database_owner` for as long as the value lives (none when there is no
// owner, or this process is not root).
lib::Result<std::optional<lib::EffectiveUser>> act_as_owner(const Settings& settings);

// The history database, open with the rights its directory asks for: those of
// `settings.database_owner` while the connection lives (the switch is given back after it is
// closed), else root's.
struct History {
  std::optional<lib::EffectiveUser> as_owner;
  lib::sqlite::Database db;
};
lib::Result<History> open_history(const Settings& settings,
                                  lib::sqlite::Create create = lib::sqlite::Create::yes);

// Opens a `scan` row of run `uuid` for `ip`; its ID, or 0 on failure (logged).
std::int64_t createScanID(const Settings& settings, const std::string& ip, const std::string& uuid);

}  // namespace rblcheck::detail
