#include "cmd/commands.hpp"
#include "lib/console.hpp"
#include "lib/exit.hpp"
#include "lib/files.hpp"
#include "lib/json_text.hpp"
#include "lib/log.hpp"
#include "lib/system.hpp"
#include "quarfile/inventory.hpp"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace cmd {

namespace {

// Help texts, which the manual page shows as the commands' entries.
constexpr const char* k_list_help =
    R"(Lists the files in the quarantine, the oldest first: the path each had, its owner, when it
was quarantined, the detection name and the quarantined file's path, which restore-file takes.
Root lists root's quarantine and the upload hooks' quarantine directories that hold records; any
other account its own quarantine. A file without its record, a record without its file, a record
that does not decode and anything that is not a regular file are left out with a warning.)";

constexpr const char* k_purge_help =
    R"(Deletes the quarantined files, with their records, that were quarantined more than DAYS days
ago, and prints each one and their count. --older-than is required and at least 1. Root purges
root's quarantine and the upload hooks' quarantine directories; any other account its own
quarantine. Only a regular file beside its record is deleted; anything else is left in place
with a warning.)";

// A quarantine directory of the invoking account. An upload hook's directory counts only when it
// holds records: the ModSecurity hook keeps its copies there without any.
struct QuarantineDir {
  std::string path;
  bool hook = false;
};

// The invoking account's own quarantine and, for root, the upload hooks' directories that exist.
std::vector<QuarantineDir> quarantine_dirs(const config::Environment& env) {
  std::vector<QuarantineDir> dirs = {{env.quarantine_dir, false}};
  if (env.is_root_account()) {
    for (const std::string& hook :
         {env.layout.quarantine_http_dir, env.layout.quarantine_ftp_dir}) {
      if (lib::path_exists(hook)) {
        dirs.push_back({hook, true});
      }
    }
  }
  return dirs;
}

bool counts(const QuarantineDir& dir, const quarfile::Inventory& inventory) {
  return !dir.hook || inventory.records > 0;
}

void warn_left_out(const quarfile::Inventory& inventory) {
  for (const std::string& reason : inventory.left_out) {
    LOG_WARN(reason);
  }
}

void print_error(const lib::Error& error, std::ostream& out = std::cout) {
  lib::print_line(out, {"ERROR:", error.message()});
}

// An entry of the listing as a JSON line.
std::string entry_json(const quarfile::Entry& entry) {
  lib::json::ObjectWriter writer = scanner::json_object("quarantined");
  writer.add("path", entry.path())
      .add("original_path", entry.info.FilePath)
      .add("detection", entry.info.Malware)
      .add("owner", entry.info.User)
      .add("group", entry.info.Group)
      .add("uid", entry.info.UID)
      .add("gid", entry.info.GID)
      .add("mode", entry.info.Perm)
      .add("size", entry.info.Size)
      .add("quarantined_unix", entry.quarantined)
      .add("quarantined_time", lib::local_time_text(entry.quarantined))
      .add("directory", entry.directory);
  return writer.finish();
}

void list_quarantine(const Context& ctx) {
  bool failed = false;
  std::vector<quarfile::Entry> entries;
  for (const QuarantineDir& dir : quarantine_dirs(ctx.env)) {
    auto inventory = quarfile::ListQuarantine(dir.path);
    if (!inventory) {
      print_error(inventory.error(), text_stream(ctx));
      failed = true;
    } else if (counts(dir, *inventory)) {
      warn_left_out(*inventory);
      std::move(inventory->entries.begin(), inventory->entries.end(), std::back_inserter(entries));
    }
  }
  // One table over all directories, the oldest first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.quarantined < b.quarantined; });
  if (ctx.flags.json) {
    for (const quarfile::Entry& entry : entries) {
      std::cout << entry_json(entry) << "\n";
    }
    std::cout << std::flush;
  } else if (!entries.empty()) {
    std::cout << quarfile::listing_table(entries);
  } else if (!failed) {
    lib::print_line(std::cout, {"No quarantined files in", ctx.env.quarantine_dir});
  }
  if (failed) {
    lib::request_exit(lib::ExitStatus::failure);
  }
}

void purge_quarantine(const Context& ctx, std::int64_t days) {
  // A purge of everything must never come of a forgotten flag.
  if (days <= 0) {
    lib::print_line(std::cout,
                    {"ERROR: --older-than DAYS is required, a whole number of days from 1"});
    lib::request_exit(lib::ExitStatus::failure);
  }
  const std::int64_t cutoff = quarfile::purge_cutoff(std::time(nullptr), days);
  bool failed = false;
  std::size_t purged = 0;
  for (const QuarantineDir& dir : quarantine_dirs(ctx.env)) {
    auto purge = quarfile::PurgeQuarantine(dir.path, cutoff);
    if (!purge) {
      print_error(purge.error());
      failed = true;
      continue;
    }
    if (counts(dir, purge->kept)) {
      warn_left_out(purge->kept);
    }
    for (const quarfile::Entry& entry : purge->removed) {
      lib::print_line(std::cout, {"PURGED:", entry.path(), "from", entry.info.FilePath,
                                  "quarantined", lib::local_time_text(entry.quarantined)});
    }
    for (const lib::Error& failure : purge->failures) {
      print_error(failure);
    }
    purged += purge->removed.size();
    failed = failed || !purge->failures.empty();
  }
  lib::print_line(std::cout, {"Quarantined files purged:", std::to_string(purged)});
  if (failed) {
    lib::request_exit(lib::ExitStatus::failure);
  }
}

}  // namespace

void add_quarantine_list(Command& root, Context& ctx) {
  Command& command = root.add_command("quarantine-list", "List the quarantined files");
  command.long_help = k_list_help;
  add_json_flag(command, ctx);
  command.run = [&ctx](const Command&, const Args&) { list_quarantine(ctx); };
}

void add_quarantine_purge(Command& root, Context& ctx) {
  Command& command =
      root.add_command("quarantine-purge", "Delete quarantined files older than --older-than DAYS");
  command.long_help = k_purge_help;
  command.add_flag(make_flag("older-than",
                             "Delete what was quarantined more than this many days ago (required)",
                             &ctx.flags.older_than));
  command.run = [&ctx](const Command&, const Args&) {
    purge_quarantine(ctx, ctx.flags.older_than);
  };
}

}  // namespace cmd
