/*
 * Registers two hidden commands that scan one uploaded file, args[0], with further details taken
 * from the environment. The first writes its answer to standard output, and accepts when no file
 * is given.
 */
#include "modsec/modsec.hpp"
#include "pureftpd/pureftpd.hpp"

#include "cmd/commands.hpp"

#include <iostream>

namespace cmd {

void add_upload_hooks(Command& root, Context& ctx) {
  Command& modsec_scan = root.add_command("modsec-scan", "Only to be called by modsecurity");
  modsec_scan.visibility = Visibility::hidden;
  modsec_scan.run = [&ctx](const Command&, const Args& args) {
    if (args.empty()) {
      std::cout << modsec::k_accept;  // nothing to inspect: nothing to refuse
      return;
    }
    modsec::ScanFile(ctx.env, *ctx.engine, *ctx.config->snapshot(),
                     modsec::Request::from_environment(), args[0], std::cout);
  };

  Command& pureftp_scan = root.add_command("pureftp-scan", "Scan files Uploaded via pure-ftpd");
  pureftp_scan.visibility = Visibility::hidden;
  pureftp_scan.run = [&ctx](const Command&, const Args& args) {
    // Holding this pointer keeps one record for both the switch and the scan, even if a reload
    // replaces the current one.
    const auto config = ctx.config->snapshot();
    if (!config->FTPUploadScan || args.empty()) {
      return;
    }
    pureftpd::ScanFile(ctx.env, *ctx.engine, *config, pureftpd::Upload::from_environment(),
                       args[0]);
  };
}

}  // namespace cmd
