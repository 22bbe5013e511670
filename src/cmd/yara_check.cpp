#include "yara/rule_set.hpp"

#include "cmd/commands.hpp"
#include "lib/exit.hpp"
#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/mapped_file.hpp"
#include "lib/printable.hpp"
#include "lib/safe_path.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <iostream>

namespace cmd {

namespace {

// Prints which rules match the file at `path`, each with its matched strings and offsets.
void check_file(const Context& ctx, const std::string& path) {
  const yara::RuleSet* rules = ctx.engine->yara();
  if (rules == nullptr || rules->empty()) {
    std::cout << "ERROR: No YARA rules are loaded"
              << (rules != nullptr && !rules->unavailable().empty() ? ": " + rules->unavailable()
                                                                    : std::string())
              << "\n";
    lib::request_exit(lib::ExitStatus::failure);
  }
  // The file is opened once, without following a link, as the scans open it.
  lib::Fd fd = lib::safe_path::open_regular_file(lib::safe_path::anchored(path));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    std::cout << "ERROR: " << lib::errno_error("open " + lib::printable(path), errno).message()
              << "\n";
    lib::request_exit(lib::ExitStatus::failure);
  }
  lib::MappedFile mapped;
  if (st.st_size > 0) {
    auto content = lib::MappedFile::map(fd.get(), static_cast<std::size_t>(st.st_size), path);
    if (!content) {
      std::cout << "ERROR: " << content.error().message() << "\n";
      lib::request_exit(lib::ExitStatus::failure);
    }
    mapped = std::move(*content);
  }
  auto result = rules->explain(mapped.view(), path, st);
  if (!result) {
    std::cout << "ERROR: " << result.error().message() << "\n";
    lib::request_exit(lib::ExitStatus::failure);
  }
  if (result->timed_out) {
    std::cout << "Time-out after " << yara::k_scan_timeout_seconds
              << " s: the rules below matched before it\n";
  }
  if (result->matches.empty()) {
    std::cout << "No YARA rule matches " << lib::printable(path) << "\n";
    return;
  }
  for (const yara::Match& match : result->matches) {
    std::cout << yara::k_name_prefix << match.name_space << "." << match.rule << "\n";
    for (const yara::StringMatch& string : match.strings) {
      std::cout << fmt::format("  0x{:x}:{}: ", string.offset, string.identifier)
                << lib::printable(string.data) << "\n";
    }
  }
}

}  // namespace

void add_yara_check(Command& root, Context& ctx) {
  Command& check = root.add_command(
      "yara-check FILE", "Show which YARA rules match a file, with the strings and their offsets");
  check.args = exact_args(1);
  check.run = [&ctx](const Command&, const Args& args) { check_file(ctx, args[0]); };
}

}  // namespace cmd
