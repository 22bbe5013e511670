/*
 * Registers the block-list check and builds the settings that other commands use as well. The
 * handler reads args[0] without testing it, so it depends on the argument check having passed
 * first. The word cron selects RunCron, and any other accepted word is an IPv4 address for
 * CheckIP.
 */
#include "rblcheck/rblcheck.hpp"

#include "cmd/commands.hpp"
#include "lib/accounts.hpp"
#include "lib/console.hpp"
#include "lib/log.hpp"

#include <iostream>

namespace cmd {

namespace {

constexpr const char* k_directadmin_account = "admin";

lib::Status rbl_check_args(const Command&, const Args& args) {
  if (args.empty()) {
    return lib::Error("No IP Address provided");
  }
  // The word cron is let through before the address test, which would refuse it.
  if (args[0] != "cron" && !rblcheck::is_ipv4(args[0])) {
    return lib::Error("Invalid IPv4 address: " + args[0]);
  }
  return {};
}

}  // namespace

// Takes the configuration snapshot at each call, so an email address changed by a reload reaches
// the next settings built.
rblcheck::Settings rbl_settings(const Context& ctx) {
  rblcheck::Settings settings{ctx.env.layout,
                              ctx.dnsbl_zones,
                              ctx.env.rbl_dir,
                              ctx.env.rbl_db,
                              ctx.env.layout.rbl_ip_list_file,
                              ctx.env.deployment.ip_echo_https_url,
                              ctx.env.deployment.ip_echo_http_url,
                              ctx.config->snapshot()->Email,
                              std::nullopt};
  // DirectAdmin's interface reads the history in the admin account's home, as that account.
  if (ctx.env.rbl_dir == ctx.env.layout.rbl_dir_directadmin) {
    // Without this lookup database_owner stays empty; a failed lookup is logged and the settings
    // are still returned.
    settings.database_owner = lib::find_user(k_directadmin_account);
    if (!settings.database_owner) {
      LOG_WARN("No account ", k_directadmin_account, " for ", ctx.env.rbl_dir,
               ": root keeps the block-list history there itself");
    }
  }
  return settings;
}

void add_rbl_check(Command& root, Context& ctx) {
  Command& command = root.add_command("rbl-check", "Run RBL checks for IPs");
  command.args = rbl_check_args;
  command.run = [&ctx](const Command&, const Args& args) {
    if (args[0] == "cron") {
      lib::print_line(std::cout, {"Running cron "});
      rblcheck::RunCron(rbl_settings(ctx));
      return;
    }
    lib::print_line(std::cout, {"Running scan on IP ", args[0]});
    rblcheck::CheckIP(rbl_settings(ctx), args[0], std::cout);
  };
}

}  // namespace cmd
