#include "rblcheck/detail.hpp"
#include "rblcheck/rblcheck.hpp"

#include "lib/console.hpp"
#include "lib/exec.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/sqlite.hpp"
#include "lib/system.hpp"

#include <string>
#include <vector>

namespace rblcheck {

namespace {

std::string strip_quotes(std::string text) {
  const std::size_t first = text.find_first_not_of('"');
  if (first == std::string::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

void createIPListFile(const Settings& settings) {
  LOG_DEBUG("Creating/Recreating ", settings.ip_list_file);
  detail::write_ip_list_from(settings, settings.ip_echo_http_url);
}

// Replaces an IP list without a single valid address by the IP-echo service's answer.
void checkAndValidateIPListFile(const Settings& settings) {
  auto addresses = read_ip_list(settings.ip_list_file);
  if (!addresses) {
    LOG_ERROR(addresses.error());
    return;
  }
  if (addresses->empty()) {
    createIPListFile(settings);
  }
}

// Checks `ip` against every zone and stores each verdict under the scan `scan_id`.
void checkAndSave(const Settings& settings, const std::string& ip, std::int64_t scan_id) {
  auto history = detail::open_history(settings);
  if (!history) {
    LOG_ERROR(history.error());
    return;
  }
  lib::sqlite::Database* db = &history->db;
  constexpr std::string_view k_insert =
      "INSERT INTO scan_log (scan_id, ip, listed, dnsbl, txt, output, status) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)";
  std::int64_t listings = 0;
  for (const auto& zone : settings.zones) {
    const Answer answer = detail::ask_zone(ip, zone);
    std::string txt;
    switch (answer.verdict) {
      case Verdict::clean:
        LOG_INFO("CLEAN ", zone);
        break;
      case Verdict::listed:
        txt = detail::ask_reason(ip, zone);
        LOG_INFO("LISTED ", zone, txt);
        ++listings;
        break;
      case Verdict::failed:
        LOG_INFO("FAILED ", zone);
        LOG_WARN(zone, ": ", answer.why);
        break;
    }
    const std::int64_t listed = answer.verdict == Verdict::listed ? 1 : 0;
    const std::int64_t status = answer.verdict == Verdict::clean ? 1 : 0;
    if (lib::Status stored =
            db->run(k_insert, {scan_id, ip, listed, zone, txt, answer.output, status});
        !stored) {
      LOG_ERROR(stored.error());
    }
  }
  const auto zones_asked = static_cast<std::int64_t>(settings.zones.size());
  if (lib::Status updated =
          db->run("UPDATE scan SET listed = ?, num_checked = ?, num_listed = ? WHERE id = ?",
                  {listings > 0 ? 1 : 0, zones_asked, listings, scan_id});
      !updated) {
    LOG_ERROR(updated.error());
  }
  LOG_INFO("RBL scan Complete for IP", ip, ip, " | Blacklisted: ", listings > 0);
}

// Checks every address of the IP list under one new run UUID, then mails the run's report.
void runRBLScan(const Settings& settings) {
  checkAndValidateIPListFile(settings);
  auto addresses = read_ip_list(settings.ip_list_file);
  if (!addresses) {
    LOG_ERROR(addresses.error());
    return;
  }
  const std::string uuid = lib::GenerateUUID();
  LOG_DEBUG("Generated UUID ", uuid);
  int checked = 0;
  for (const auto& ip : *addresses) {
    const std::int64_t scan_id = detail::createScanID(settings, ip, uuid);
    if (scan_id == 0) {
      LOG_ERROR("ERROR generating SCAN ID");
      continue;
    }
    LOG_INFO("Checking IP ", ip, ". Scan ID: ", scan_id);
    checkAndSave(settings, ip, scan_id);
    ++checked;
  }
  if (checked > 0) {
    EmailReport(settings, uuid);
  } else {
    LOG_ERROR("No IP found in file ", settings.ip_list_file);
  }
}

}  // namespace

lib::Result<std::vector<std::string>> read_ip_list(const std::string& path) {
  auto lines = lib::read_lines_limited(path);
  TRY(lines);
  std::vector<std::string> addresses;
  for (const auto& line : *lines) {
    std::string text = lib::trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';') {
      continue;
    }
    if (!is_ipv4(text)) {
      LOG_ERROR(text, " is not a valid IPv4 address");
      continue;
    }
    addresses.push_back(std::move(text));
  }
  return addresses;
}

namespace detail {

Answer ask_zone(const std::string& ip, const std::string& zone) {
  return classify(lib::ShellExecArgs({"dig", "+short", "-t", "a", query_name(ip, zone)}));
}

std::string ask_reason(const std::string& ip, const std::string& zone) {
  return strip_quotes(
      lib::ShellExecArgs({"dig", "+short", "-t", "TXT", query_name(ip, zone)}).output);
}

}  // namespace detail

void CheckIP(const Settings& settings, const std::string& ip, std::ostream& out) {
  if (!is_ipv4(ip)) {
    LOG_ERROR(ip, " is not a valid IPv4 address");
    return;
  }
  for (const auto& zone : settings.zones) {
    const Answer answer = detail::ask_zone(ip, zone);
    switch (answer.verdict) {
      case Verdict::clean:
        lib::print_line(out, {"CLEAN:", zone});
        break;
      case Verdict::failed:
        lib::print_line(out, {"ERROR:", zone, ": " + answer.why});
        break;
      case Verdict::listed: {
        const std::string reason = detail::ask_reason(ip, zone);
        lib::print_line(out, {std::string(30, '-')});
        lib::print_line(out, {"LISTED:", zone, reason});
        break;
      }
    }
  }
}

void RunCron(const Settings& settings) {
  if (lib::FileNotExists(settings.database)) {
    LOG_DEBUG(settings.database, " not found creating it.");
    CreateDB(settings);
  }
  if (lib::FileNotExists(settings.ip_list_file)) {
    LOG_INFO(settings.ip_list_file, " not found");
    createIPListFile(settings);
  }
  runRBLScan(settings);
}

}  // namespace rblcheck
