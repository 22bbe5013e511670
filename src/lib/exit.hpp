#pragma once

namespace lib {

// Exit statuses of the process.
// `failure`: the command failed or refused to act (a completed scan succeeds whatever it found).
// `detection` and `scan_error`: a scan run with --fail-on-detection found something, or failed
// (interrupted, a fatal error, a refusal), as scripts know them from clamscan.
// `configuration`: a daemon that cannot do anything with the settings it has (sysexits.h's
// EX_CONFIG); its service unit does not start it again until they change.
enum class ExitStatus : int {
  success = 0,
  failure = 1,
  detection = 1,
  scan_error = 2,
  configuration = 78
};

// Thrown where the program's conventions end the process from deep inside (a fatal log entry, a
// missing scanner, a command that needs root). Only the entry catches it, so cleanup still runs
// and units stay testable.
struct ExitRequest {
  ExitStatus status;
};

[[noreturn]] inline void request_exit(ExitStatus status) {
  throw ExitRequest{status};
}

}  // namespace lib
