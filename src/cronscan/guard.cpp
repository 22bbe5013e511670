#include "cronscan/cronscan.hpp"

#include "lib/exit.hpp"
#include "lib/log.hpp"
#include "lib/single_instance.hpp"

namespace cronscan {

namespace {

enum class LogContent { yes, no };

// Claims `pid_file` for the life of the process or ends it with status 1 after logging
// `refusal` and the PID of the instance that runs.
void claim_or_exit(const std::string& pid_file, const char* refusal, LogContent log_content) {
  LOG_DEBUG("Reading PID From file ", pid_file);
  lib::PidClaim claim = lib::claim_pid_file(pid_file);
  if (log_content == LogContent::yes) {
    if (claim.read_error) {
      LOG_DEBUG(*claim.read_error);
    } else {
      LOG_DEBUG("PID in file ", claim.content);
    }
  }
  if (!claim.taken) {
    LOG_ERROR(refusal, claim.content);
    lib::request_exit(lib::ExitStatus::failure);
  }
  lib::hold_until_exit(std::move(claim.lock));
}

}  // namespace

void verifySingleInstance(const config::Layout& layout) {
  claim_or_exit(layout.full_scan_pid_file, "Another scan is already running with PID ",
                LogContent::no);
}

void verifySingleInstanceCron(const config::Layout& layout) {
  claim_or_exit(layout.cron_scan_pid_file, "Another cron scan is already running with PID ",
                LogContent::yes);
}

}  // namespace cronscan
