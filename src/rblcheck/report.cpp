/*
 * Builds the text of one stored run's mail from the history database and hands it to the mailer.
 * An outer query walks the run's addresses, and for a listed one a second query on the same
 * connection adds its zones. If the database cannot be opened or the outer query set up, no mail
 * goes out. A read error later on is logged and the mail carries what was gathered up to then.
 */
#include "rblcheck/detail.hpp"
#include "rblcheck/rblcheck.hpp"

#include "lib/log.hpp"
#include "lib/sqlite.hpp"
#include "lib/system.hpp"
#include "mail/mail.hpp"

#include <fmt/format.h>

#include <tuple>

namespace rblcheck {

namespace {

const std::string k_separator = std::string(50, '-') + "\n";

// The zone lines of a listed scan, then the separator; nothing when the query fails.
void append_listings(lib::sqlite::Database& db, std::int64_t scan_id, std::string& body) {
  auto zones = db.prepare("SELECT dnsbl, txt FROM scan_log WHERE scan_id = ? AND listed = ?");
  if (!zones) {
    LOG_ERROR(zones.error());
    return;
  }
  if (lib::Status bound = zones->bind_all({scan_id, std::int64_t{1}}); !bound) {
    LOG_ERROR(bound.error());
    return;
  }
  for (;;) {
    auto row = zones->step();
    if (!row) {
      LOG_ERROR(row.error());
      // Leaves only the loop, so the zones already read stay in the body and the separator still
      // closes the block.
      break;
    }
    if (!*row) {
      break;
    }
    body += fmt::format("{} | {} \n", zones->column_text(0), zones->column_text(1));
  }
  body += k_separator;
}

}  // namespace

void EmailReport(const Settings& settings, const std::string& uuid) {
  auto history = detail::open_history(settings, lib::sqlite::Create::no);
  if (!history) {
    LOG_ERROR(history.error());
    return;
  }
  // Points into `history`, which has to outlive this pointer and the statements prepared through
  // it.
  lib::sqlite::Database* db = &history->db;
  auto fqdn = lib::GetHostnameFQDN();
  const std::string host = fqdn ? *fqdn : lib::system_hostname();
  const std::string subject = fmt::format("RBL Scan Report [{}]", host);
  const std::string sender = mail::program_mailbox(host);

  auto scans = db->prepare("SELECT id, ip, num_listed, listed FROM scan WHERE uuid = ?");
  if (!scans) {
    LOG_ERROR(scans.error());
    return;
  }
  if (lib::Status bound = scans->bind(1, uuid); !bound) {
    LOG_ERROR(bound.error());
    return;
  }
  std::string body;
  for (;;) {
    auto row = scans->step();
    if (!row) {
      LOG_ERROR(row.error());
      break;
    }
    if (!*row) {
      break;
    }
    const std::string ip = scans->column_text(1);
    // The count in the heading is the stored `num_listed`, not the number of zone lines that
    // follow, so the two differ when the zone query fails.
    if (scans->column_int(3) != 0) {
      body += fmt::format("IP {} is LISTED in below {} RBL\n", ip, scans->column_int(2));
      append_listings(*db, scans->column_int(0), body);
    } else {
      body += fmt::format("IP {} is NOT LISTED\n", ip);
      body += k_separator;
    }
  }
  // Reached even when no row matched, in which case the mail holds only this line.
  body += fmt::format("\nRBL Scan UUID: {}\n", uuid);
  std::ignore = mail::SendMail(settings.layout, settings.recipient, subject, body, sender);
  // SendMail logs its own failures.
}

}  // namespace rblcheck
