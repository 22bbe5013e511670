#include "modsec/modsec.hpp"
#include "pureftpd/pureftpd.hpp"
#include "rblcheck/rblcheck.hpp"

#include "cmd/commands.hpp"
#include "config/web_account.hpp"
#include "lib/colour.hpp"
#include "lib/exit.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/system.hpp"

#include <unistd.h>

#include <iostream>
#include <tuple>

namespace cmd {

namespace {

void print_coloured(std::string_view sgr, std::string_view text) {
  std::cout << (lib::colours_wanted(STDOUT_FILENO) ? lib::coloured(sgr, text) : std::string(text))
            << '\n';
}

void reinit(const Context& ctx) {
  if (!lib::IsRoot()) {
    print_coloured("31", "You must run this command as root");
    lib::request_exit(lib::ExitStatus::failure);
  }
  const config::Layout& layout = ctx.env.layout;

  // The shared quarantine directories and the log directory, where missing.
  for (const std::string* dir : {&layout.quarantine_scans_dir, &layout.quarantine_ftp_dir,
                                 &layout.quarantine_http_dir, &layout.log_dir}) {
    LOG_INFO("Creating directory if not exists ", *dir);
    std::ignore = lib::make_directories(*dir, 0755);  // A missing directory shows later.
  }

  // The databases of the two upload hooks and of the RBL checker. The ModSecurity hook runs with
  // the web server's rights: its files are that account's, the one the installer chose.
  modsec::CreateDB(layout, config::web_server_account(layout), std::cout);
  pureftpd::CreateDB(layout, std::cout);
  rblcheck::CreateDB(rbl_settings(ctx));

  print_coloured("32", "Done");
}

}  // namespace

void add_reinit(Command& root, Context& ctx) {
  Command& command = root.add_command("reinit", "Creates quarantine and log folder if not present");
  command.run = [&ctx](const Command&, const Args&) { reinit(ctx); };
}

}  // namespace cmd
