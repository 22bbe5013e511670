#include "serverscan/serverscan.hpp"
#include "syscheck/syscheck.hpp"

#include "cmd/commands.hpp"
#include "lib/colour.hpp"

#include <unistd.h>

#include <iostream>

namespace cmd {

void add_serverscan(Command& root, Context& ctx) {
  Command& check = root.add_command("serverscan", "Scan for suspicous things");
  check.run = [&ctx](const Command&, const Args&) {
    serverscan::Check(ctx.env.layout, ctx.env.deployment.paste_site_domain, std::cout);
  };
}

void add_syscheck(Command& root, Context& ctx) {
  auto check = [&ctx](const Command&, const Args&) {
    if (ctx.flags.json) {
      std::cout << syscheck::SyscheckJson(ctx.env, *ctx.config, ctx.engine->yara()) << "\n"
                << std::flush;
      return;
    }
    const bool colours = lib::colours_wanted(STDOUT_FILENO);
    syscheck::CheckSystemRequirements(std::cout, colours);
    syscheck::CheckConfiguration(ctx.env, *ctx.config, std::cout, colours);
    syscheck::CheckSignatures(ctx.env, std::cout, colours);
    syscheck::CheckYaraRules(ctx.env, ctx.engine->yara(), std::cout, colours);
    syscheck::CheckResidentEngines(ctx.env, std::cout, colours);
    syscheck::CheckUpdateTrust(ctx.env, std::cout, colours);
  };
  Command& syscheck = root.add_command("syscheck", "Check System Requirements");
  add_json_flag(syscheck, ctx);
  syscheck.run = check;
  Command& test = root.add_command("test", "Test System Requirements");
  add_json_flag(test, ctx);
  test.visibility = Visibility::hidden;
  test.run = check;
}

}  // namespace cmd
