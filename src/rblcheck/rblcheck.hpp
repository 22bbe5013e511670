#pragma once

#include "config/layout.hpp"
#include "lib/accounts.hpp"
#include "lib/exec.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace rblcheck {

// The RBL checker: asks DNS block lists (DNSBL zones) through `dig` whether the server's public
// IPv4 addresses are listed, keeps every verdict in an SQLite history (`scan`, `scan_log`) and
// mails the report of each stored run.

// What the checker works with, fixed at start-up.
struct Settings {
  config::Layout layout;           // the mailer
  std::vector<std::string> zones;  // the zone list, in file order
  std::string rbl_dir;
  std::string database;
  std::string ip_list_file;
  std::string ip_echo_https_url;
  std::string ip_echo_http_url;
  std::string recipient;  // of the report mail
  // The account whose home holds `rbl_dir` (DirectAdmin's admin, whose interface reads the
  // history as that account): root works there with its rights only, never following a link the
  // account planted with root's own. None: the directory is root's.
  std::optional<lib::UserEntry> database_owner;
};

// The zone list of `zone_file`: one zone per line, trimmed; empty lines and "#" lines skipped.
// A missing file is logged at error level ("DNSBL file database not found") and gives none.
std::vector<std::string> loadDNSBL(const std::string& zone_file);

// The addresses of the IP list `path`, read line by line and trimmed; empty lines and lines
// starting with "#" or ";" are skipped, and a line that is not an IPv4 address is logged at error
// level and skipped.
lib::Result<std::vector<std::string>> read_ip_list(const std::string& path);

// True for an IPv4 address in dotted-decimal form: four decimal parts of 0 to 255, without
// leading zeros.
bool is_ipv4(std::string_view text);

// The DNSBL query name of `ip` in `zone`: the address's parts reversed, then the zone.
std::string query_name(std::string_view ip, std::string_view zone);

enum class Verdict { clean, listed, failed };

// One zone's answer for one address.
struct Answer {
  Verdict verdict = Verdict::clean;
  std::string output;  // the A query's output as received (trimmed)
  std::string why;     // for a failed check: what went wrong
};

// The verdict of an A query run by `dig +short`. No output is CLEAN; addresses in 127.0.0.0/8
// are a listing; a time-out (any dig's wording), an error text of dig, an answer in
// 127.255.255.0/24 (the list refusing the query, as lists answer public resolvers) or outside
// 127.0.0.0/8 (an error of the list) is a failed check, never a listing.
Answer classify(const lib::ExecResult& a_query);

// Checks `ip` against every zone and prints the verdicts to `out`; stores nothing.
void CheckIP(const Settings& settings, const std::string& ip, std::ostream& out);

// The daily run: creates the database and the IP list when missing, checks every address of
// the list, stores the verdicts and mails the report.
void RunCron(const Settings& settings);

// Creates the RBL directory, database and tables, and the IP list when missing.
void CreateDB(const Settings& settings);

// Mails the report of the stored run `uuid` to the settings' recipient.
void EmailReport(const Settings& settings, const std::string& uuid);

}  // namespace rblcheck
