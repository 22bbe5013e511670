#include "cmd/manual.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace cmd {

namespace {

// Appended without roff_escape, which would turn its macro lines into plain text, so hyphens and
// backslashes have to be written as roff here.
constexpr const char* k_description = R"(.B torvelund
scans the files of a web\-hosting server (cPanel/WHM, Plesk, DirectAdmin) for malware: first with
ClamAV's
.BR clamscan (1)
against its own signature directory, then with an in\-process engine (an encrypted pattern
database and heuristic patterns).
Each scan is kept as a JSON report with its list of infected files; infected files can be
quarantined and restored, and reports mailed.
A daily cron entry runs the scheduled scan set in the configuration file and checks the server's
addresses against DNS block lists.
.PP
Run it as root to scan any account and to use the shared quarantine; any other account scans its
own files, with reports, quarantine and temporary files under its
.IR \[ti]/.torvelund .
)";

constexpr const char* k_php = R"(.SH "PHP ANALYSIS"
Every file with a PHP extension, or holding
.B <?php
or
.B <?=
anywhere, is also read as PHP: comments and whitespace dropped, names in lower case, literal
expressions and variables holding literals computed, payloads decoded layer by layer (at most 8
layers, 1 MiB of decoded output and 250 ms a file), and every layer matched against the
behaviour rules, named
.BI Torvelund.Heur. rule\fR,
and, when decoded, against the pattern database and the YARA rules. A payload beyond these
budgets is reported as
.BR {SUSPICIOUS}.php.deobfuscation_budget.ptrn .
In
.IR etc/deployment.conf ,
.B SCAN_PHP_ANALYSIS=no
turns the analysis off and
.B SCAN_REPORT_OVER_BUDGET=no
the budget finding.
)";

constexpr const char* k_monitor = R"(.SH "FILE MONITOR"
.B monitor start
watches the directories of
.I tmp/monitor.txt
through fanotify (directory handles and names where the file system reports them, descriptors
of written files where not) or, where fanotify cannot be used, through
.BR inotifywait ,
and logs which. Files written wait once each in a bounded set; every 5 seconds a cycle scans at
most
.B MONITOR_FILES_PER_CYCLE
of them, the accounts taken in turns. A lost event (a queue overflow, more than
.B MONITOR_MAX_PENDING
files waiting, a stopped monitor) makes the next cycle sweep the watched directories for files
changed since the last complete cycle; the descriptor mode and
.B inotifywait
also sweep every
.B MONITOR_SWEEP_INTERVAL
seconds.
.B MONITOR_WATCHER
in
.I etc/deployment.conf
chooses the watcher
.RB ( auto ,
.BR fanotify\-descriptors ,
.BR inotify ).
The column
.B writer_uid
of
.B monitoring_log
holds the UID of the process that wrote the file, when known.
)";

constexpr const char* k_service = R"(.SH "SCAN SERVICE"
.B torvelund scan\-service
(the unit
.BR torvelund\-scan.service )
holds the second engine loaded once (pattern database, whitelists, patterns, YARA rules, PHP
analysis), loads it again when the files of
.IR db/ ,
.I db2/
or
.I yara/
change and have stayed unchanged for two seconds, and passes every file to the product's own
.BR clamd (8)
(the unit
.BR torvelund\-clamd.service ,
configured by
.IR etc/clamd.conf ,
which
.B torvelund scan\-service clamd\-config
prints) by its descriptor (FILDES): nothing is opened again by name.
The upload hooks,
.BR scan\-file ,
the scans and the monitor ask it first; when it does not answer, is busy, fails or takes more
than
.B SCAN_SERVICE_TIMEOUT
seconds (30), they scan the file themselves, with one debug line, and give the same verdict.
A batch (a scan or a monitor cycle) of more than
.B SCAN_SERVICE_BATCH_FILES
listed files (2000) scans in its own processes, which is faster past that size, unless
.BR SCAN_SERVICE=all .
.B SCAN_SERVICE=no
in
.I etc/deployment.conf
makes them never ask, and
.B SCAN_SERVICE=single
only the scans of one file (batches and the monitor then scan themselves).
.PP
Its socket,
.IR /run/torvelund/scan/scan.sock ,
has mode 0660, root and the group
.BR torvelund :
other accounts scan in their own process.
A client connects, sends the line
.PP
.RS
.B TORVELUND\-SCAN 1
.I path\-bytes account\-bytes
.RE
.PP
then the path and the account names, byte for byte, with the open file passed as an SCM_RIGHTS
descriptor on the first byte. It reads one line back:
.BI clean\et ,
.BI clamav\et name
(ClamAV's name, .UNOFFICIAL included),
.BI engine\et name\fR,
.BI skipped\et "0|1 reason"
(not examined; 1 when unreadable),
.BI error\et reason
or
.BR busy\et .
Only a regular file open for reading is scanned: no descriptor, a FIFO, a directory or a socket
is refused with
.BR error .
Each request is logged with the client's user ID; requests are served in parallel by
.B SCAN_SERVICE_WORKERS
workers (four per core), with
.B SCAN_SERVICE_QUEUE
(256) at most waiting; beyond them a client is told
.BR busy .
)";

constexpr const char* k_sharing = R"(.SH "IDENTICAL AND UNCHANGED FILES"
The batch scans
.RB ( scan ,
.BR scan\-from\-file ,
.BR scan\-all\-accounts ,
.BR cron\-scan )
open each listed file once, without following links, and hash it (SHA\-256) through that
descriptor.
Files of the same hash and size whose paths give the engines the same inputs (the file name,
the entries of
.I db2/ignore_paths
and
.I db2/whitelist.db
the path holds, and the path or the owner when a YARA rule reads
.B filepath
or
.BR owner )
share one scan; each is reported under its own path.
A file that changed between its hashing and the scan, or whose scanned copy did, is scanned on
its own.
.B SCAN_SHARING=no
turns this off.
.PP
Root's scans keep the clean verdicts, and the hashes of files whose change time was two seconds
old when they were hashed, in
.IR var/verdict\-cache/verdicts.db ,
under a digest of the program, every file of
.IR db/ ,
.I db2/
and
.IR yara/ ,
the ignore expressions and the settings that change a verdict: any change of these makes every
file be scanned again.
A file whose device, inode, size and change and modification times are as they were is not
read again, and a content found clean is not scanned again.
.B SCAN_VERDICT_CACHE=no
turns the cache off,
.B \-\-no\-cache
leaves it aside for one scan, and
.B SCAN_VERDICT_CACHE_ENTRIES
(1000000) bounds it.
A database that is not a valid cache is made anew, never trusted.
)";

constexpr const char* k_yara = R"(.SH "YARA RULES"
The rule files of
.I yara/
under the installation
.RB ( torvelund\-*.yar ,
the vendor's;
.B custom\-*.yar
and
.BR custom\-*.yara ,
the administrator's) run in the in\-process engine, each file in its own namespace, the file's
name without its extension; a match is named
.BI {YARA}. namespace . rule\fR.
Root compiles them and keeps the result for the other accounts; a file that does not compile is
left out and named by
.BR syscheck .
.B include
is refused. Each file's scan stops after 10 seconds, with a warning.
Every rule may read these string variables:
.TP
.B filename
the file's name, without its directory.
.TP
.B filepath
the file's full path as the scan names it.
.TP
.B extension
the name's last dot and what follows it, in lower case
.RB ( .php );
empty when the name has no dot but at its start.
.TP
.B filetype
from the first bytes:
.B elf
(\e177ELF),
.B pe
(MZ),
.B zip
(PK\e003\e004),
.B gzip
(\e037\e213),
.B image
(GIF8, \e211PNG, \e377\e330\e377),
.B pdf
(%PDF),
.B script
(#!),
.B binary
(\e312\e376\e272\e276);
else
.B php
when the first 100 KiB hold
.B <?php
or
.BR <?= ;
else
.B js
for the extension
.BR .js ,
.B html
for
.B .htm
and
.BR .html ;
else
.B text
when the first 8 KiB hold no NUL byte, and
.B binary
otherwise.
.TP
.B owner
the name of the account that owns the file (its number when it has no name).
)";

constexpr const char* k_json = R"man(.SH "JSON OUTPUT"
With
.BR \-\-json ,
standard output holds JSON and nothing else; what the command prints besides goes to standard
error. Every object is one line (compact, UTF\-8) and carries
.B schema
(the number 1; a member that goes or changes its meaning raises it, a new member does not) and
.BR type .
Strings use the JSON escapes; a byte that is not part of valid UTF\-8 (file names need not be)
is written as
.BI \eudc XX\fR,
.I XX
its value in hexadecimal, so that the exact bytes come back (Python:
.BR "s.encode(\(dqutf\-8\(dq, \(dqsurrogateescape\(dq)" ).
Times are local time as
.B YYYY\-MM\-DD HH:MM:SS
and, in members ending in
.BR _unix ,
seconds since the epoch.
.TP
.BR scan ", " scan\-from\-file ", " scan\-all\-accounts ", " cron\-scan
JSON Lines: one
.B detection
object for each record of the scan's infected\-file list, then one
.B summary
object.
.TP
.B scan\-file
A
.B detection
object (without
.BR scan_id )
when the file is infected, then a
.B summary
object with
.BR kind ,
.BR status " (" completed ),
.BR path ,
.B files_scanned
(1) and
.BR files_infected " (0 or 1)."
.TP
.BR scan\-history ", " report
JSON Lines: one
.B scan
object for each report, the oldest first.
.TP
.BR "view\-report " SCANID ", " "report " SCANID
One
.B report
object.
.TP
.B quarantine\-list
JSON Lines: one
.B quarantined
object for each quarantined file, the oldest first.
.TP
.B syscheck
One
.B syscheck
object.
.PP
Members, in this order:
.TP
.B detection
.BR scan_id ,
.B path
(the file as scanned),
.B detection
(the detection name),
.B quarantine_path
(where the file was quarantined, or why it could not be; null when not quarantined).
.TP
.B summary
.B kind
(the command), then the members of a
.BR scan .
.B cron\-scan
on a day without a scan prints only
.B kind
and
.BR status ,
which is then
.B disabled
or
.BR not_today .
.TP
.B scan
.BR scan_id ,
.B status
.RB ( running ", " completed ", " interrupted ", " error ),
.BR files_scanned ,
.BR files_infected ,
.BR files_skipped ,
.B files_from_cache
(files judged clean from the verdict cache, without a scan),
.B files_shared
(files that took the verdict of an identical file scanned in the same run),
.B quarantined
(true or false),
.BR start_time ,
.B end_time
(empty while running),
.BR start_time_unix ,
.B end_time_unix
(0 while running),
.BR duration_seconds ,
.BR scan_percent ,
.B scan_paths
(an array of the start paths),
.B report_file
(the report),
.BR infected_list_file ,
.B skipped_list_file
(null when nothing was skipped).
.TP
.B report
The members of a
.BR scan ,
then
.B detections
(an array of
.B detection
objects) and
.B skipped
(an array of objects with
.B path
and
.BR reason ).
.TP
.B quarantined
.B path
(the quarantined file, as
.B restore\-file
takes it),
.BR original_path ,
.BR detection ,
.BR owner ,
.BR group ,
.BR uid ,
.BR gid ,
.B mode
(octal text),
.BR size ,
.BR quarantined_unix ,
.BR quarantined_time ,
.BR directory .
.TP
.B syscheck
.B ok
(every tool found and no check failed),
.B tools
(an array of objects with
.BR name ,
.B found
and
.BR path ,
null when not found),
.B checks
(an array of objects with
.B check
.RB ( configuration ", " signatures ", " yara ", " update_trust ),
.B status
.RB ( ok ", " warning ", " failed )
and
.BR message ).
)man";

constexpr const char* k_metrics = R"man(.SH METRICS
.\" The series' names are long words: set ragged right, not adjusted.
.ad l
Files for Prometheus's node exporter, in its textfile directory
.RB ( METRICS_TEXTFILE_DIR ,
by default
.IR /var/lib/prometheus/node\-exporter/ ;
empty turns them off; a directory that does not exist is passed over), each written whole under
a temporary name that does not end in
.B .prom
and renamed over it.
.I torvelund_scan.prom
is written by root's scans at their end, with a
.B kind
label (the command) on every series:
.BR torvelund_scan_last_start_timestamp_seconds ,
.BR torvelund_scan_last_end_timestamp_seconds ,
.BR torvelund_scan_last_duration_seconds ,
.BR torvelund_scan_last_success ,
.B torvelund_scan_last_status
(with a
.B status
label),
.BR torvelund_scan_last_files_scanned ,
.BR torvelund_scan_last_files_infected ,
.BR torvelund_scan_last_files_skipped ,
.BR torvelund_scan_last_quarantined ,
.BR torvelund_scan_last_files_from_cache ,
.BR torvelund_scan_last_files_shared .
A file that cannot be written is a warning, never a failed scan.
.I torvelund_state.prom
is written by
.BR "torvelund metrics" ,
which
.B torvelund\-metrics.timer
runs every minute:
.BR torvelund_upload_verdicts_total ,
.BR torvelund_waf_hits_total ,
.BR torvelund_rbl_listings ,
.BR torvelund_rbl_lists_checked ,
.BR torvelund_rbl_last_check_timestamp_seconds ,
.BR torvelund_rbl_listed ,
.BR torvelund_quarantine_files ,
.B torvelund_restored_files_total
(the lines of
.IR /var/log/torvelund/restored.jsonl ,
one for each file root restored),
.BR torvelund_signatures_version ,
.BR torvelund_signatures_updated_timestamp_seconds ,
.BR torvelund_signatures_age_seconds ,
.BR torvelund_metrics_source_up .
.I torvelund_monitor.prom
is written by the file monitor after every cycle:
.BR torvelund_monitor_pending_paths ,
.BR torvelund_monitor_lag_seconds ,
.BR torvelund_monitor_overflows_total ,
.BR torvelund_monitor_scanned_files_total ,
.BR torvelund_monitor_infected_files_total ,
.BR torvelund_monitor_last_cycle_timestamp_seconds .
.ad
.SH LOGGING
Log lines go to standard error.
.B LOG_FORMAT=logfmt
or
.B LOG_FORMAT=json
in
.I etc/deployment.conf
writes each as one record with the fields
.B time
(ISO 8601 with the offset),
.BR level ,
.BR command ,
.BR scan_id ,
.B path
(each when known) and
.BR msg ;
the default
.B text
writes the coloured lines.
)man";

constexpr const char* k_exit_status = R"(.SH "EXIT STATUS"
.TP
.B 0
The command did what it was asked. A scan that completed ends with 0 whatever it found, unless
.B \-\-fail\-on\-detection
is given.
.TP
.B 1
The command failed or refused to act, and said why: the command line was wrong (unknown command
or flag, a missing or bad argument), a file or scan it was given does not exist, it must be run
as root, ClamAV's scanner is missing, a single\-instance guard found the command already
running, a scan was interrupted by a signal, a scan ran without ClamAV because its signatures
did not load (the report's status is then
.BR error ),
a start path of a scan could not be looked at, a scan's quarantine or mailed report failed,
.B scan\-file
could not read its file, a file could not be quarantined, restored or listed, an update was
refused or stopped,
.B quarantine\-purge
was given no
.B \-\-older\-than
of at least 1 day, a quarantine directory could not be read or one of its entries removed, or a
fatal error was logged. With
.BR \-\-fail\-on\-detection ,
a scan that completed and found something.
.TP
.B 2
With
.BR \-\-fail\-on\-detection ,
a scan command that failed in any of the ways above (interrupted, a fatal error, a refusal),
whether or not it found something.
.TP
.B 78
.B waflogs start
found no
.B WAF_RULE_TAG
in the deployment settings: the collector would store nothing.
.PP
The upload hooks
.B modsec\-scan
and
.B pureftp\-scan
answer and end as their callers expect, whatever they find.
)";

// The command's path without the program's name: "update db".
std::string relative_path(const Command& command) {
  // The root's own path has no space and is returned whole.
  const std::string path = command.path();
  const auto space = path.find(' ');
  return space == std::string::npos ? path : path.substr(space + 1);
}

// The use line set in bold (the command) and italics (its arguments).
std::string use_markup(const Command& command) {
  // The pieces are escaped before the font codes go around them; escaping the finished string
  // would print the codes as text. The name comes from the path, so a nested command shows its
  // parents, and the arguments are what follows the first space of the use line: "completion
  // [bash|zsh]" gives \fBcompletion\fR \fI[bash|zsh]\fR.
  std::string markup = "\\fB" + roff_escape(relative_path(command)) + "\\fR";
  if (const auto space = command.use.find(' '); space != std::string::npos) {
    markup += " \\fI" + roff_escape(command.use.substr(space + 1)) + "\\fR";
  }
  return markup;
}

// One tagged paragraph per visible flag, sorted by name as help sorts them.
std::string flag_items(std::vector<const Flag*> flags) {
  // Sorts a copy of the pointer list, so the order of the flags in the command is untouched.
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* flag : flags) {
    if (flag->visibility == Visibility::hidden) {
      continue;
    }
    std::string tag = "\\fB\\-\\-" + roff_escape(flag->name) + "\\fR";
    if (flag->shorthand != 0) {
      tag = fmt::format("\\fB\\-{}\\fR, {}", flag->shorthand, tag);
    }
    // A flag type with an empty name gets no argument word after the flag.
    if (auto type = type_name(flag->type()); !type.empty()) {
      tag += " \\fI" + type + "\\fR";
    }
    std::string usage = flag->usage;
    // The default joins the usage text before escaping, so dashes or backslashes in it are escaped
    // too. Text defaults are quoted: email-from of cron-scan ends in (default "default").
    if (!is_zero_default(*flag)) {
      usage += flag->type() == FlagType::text ? fmt::format(" (default \"{}\")", flag->default_text)
                                              : fmt::format(" (default {})", flag->default_text);
    }
    // .TP takes the next line as the tag and what follows as the indented body, so the tag must
    // stay on one line.
    out += ".TP\n" + tag + "\n" + roff_escape(usage) + "\n";
  }
  return out;
}

// Children that are not available are left out, and append_commands then does not reach their
// sub-commands either. The pointers belong to the tree and are valid as long as it is.
std::vector<const Command*> sorted_available_children(const Command& command) {
  std::vector<const Command*> children;
  for (const auto& child : command.children()) {
    if (child->available()) {
      children.push_back(child.get());
    }
  }
  std::sort(children.begin(), children.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return children;
}

// Every command listed in help, depth first: its use line, help and own flags.
void append_commands(const Command& parent, std::string& out) {
  for (const Command* command : sorted_available_children(parent)) {
    out += ".TP\n" + use_markup(*command) + "\n";
    // A long help text replaces the short one; the two are not printed together.
    const std::string& help = command->long_help.empty() ? command->short_help : command->long_help;
    out += roff_escape(help) + "\n";
    // Takes the flags declared on the command itself. The root's persistent flags are listed once,
    // under GLOBAL FLAGS, instead of being repeated here.
    std::vector<const Flag*> own;
    for (const auto& flag : command->flags()) {
      // Takes the address of the flag in the command, so the loop variable must remain a
      // reference.
      own.push_back(&flag);
    }
    // Empty also when the command has hidden flags and no others; the .RS and .RE pair, which
    // indents the flags under their command, is then left out.
    if (auto items = flag_items(own); !items.empty()) {
      out += ".RS\n" + items + ".RE\n";
    }
    // Sub-commands follow at the same indentation as their parent; the path in their use line
    // shows where they belong.
    append_commands(*command, out);
  }
}

struct FileEntry {
  std::string path;
  std::string what;
};

std::vector<FileEntry> files_of(const config::Layout& layout) {
  return {
      {layout.config_file,
       "The configuration record (JSON), read by every command and reloaded every 10 seconds by "
       "the long-running ones."},
      {layout.deployment_file,
       "Deployment settings (KEY=value lines): report recipient, download mirror and update "
       "limits (DOWNLOAD_BASE_URL, UPDATE_ALLOW_UNSIGNED, UPDATE_MAX_TIME, "
       "UPDATE_LOW_SPEED_LIMIT, UPDATE_LOW_SPEED_TIME), IP-echo service, WAF rule tag, the "
       "metrics' textfile directory (METRICS_TEXTFILE_DIR) and the log format (LOG_FORMAT); "
       "readable by every account."},
      {layout.update_signing_key,
       "The download mirror's Ed25519 public key. Signature sets are installed only as its "
       "signed manifest lists them, interface scripts run only when it signed them for their "
       "interface and version; without it every update is refused, but for the db and db2 "
       "sets over https with UPDATE_ALLOW_UNSIGNED=yes (YARA rules are never taken unsigned). "
       "The package ships none: the mirror's operator makes the pair with torvelund-sign "
       "(README, Running a download mirror)."},
      {layout.update_dir + "/",
       "The updater's own files (root only): the SHA-256 of each file it installed (a file "
       "changed since is the administrator's, kept, with the vendor's beside it as "
       "NAME.vendor-new), and a set being staged and checked before it is installed."},
      {layout.verdict_cache_file,
       "Root's clean verdicts kept across scans (root only), each taken again only while the "
       "program, the signatures and the settings that change a verdict stay as they were; "
       "SCAN_VERDICT_CACHE=no turns it off."},
      {layout.secrets_file,
       "Deployment secrets (the pattern database passphrase), read over deployment.conf; root "
       "and the group " +
           layout.secrets_group + " only."},
      {layout.ignore_paths_file, "Extended regular expressions of paths never scanned."},
      {layout.user_ignore_paths_file, "A second list of the same kind."},
      {layout.signature_dir + "/",
       "ClamAV-format signature directory. The vendor's files are named torvelund-*; put your "
       "own signatures and whitelists in files named custom-*, which installations and updates "
       "never replace."},
      {layout.pattern_dir + "/",
       "The encrypted pattern database malware.db, its whitelist and ignore lists."},
      {layout.tmp_dir + "/", "Root's temporary files and the scans' PID files."},
      {"/etc/cron.d/torvelund",
       "The daily cron-scan and rbl-check cron runs, the administrator's once installed (a "
       "configuration file of the package, which upgrades keep). Each run appends its output to " +
           layout.log_dir + "/cron.log."},
      {"~/.torvelund/reports/", "Each account's scan reports (SCANID.report, SCANID.txt)."},
      {layout.quarantine_scans_dir + "/",
       "Files quarantined by root's scans, each with its .restoreinfo record."},
      {layout.log_dir + "/", "SQLite databases of the WAF log collector and the upload hooks."},
      {layout.log_dir + "/restored.jsonl",
       "One JSON line for each file root restored from quarantine, counted by the metrics."},
      {"/lib/systemd/system/torvelund-metrics.timer",
       "Runs torvelund metrics every minute (see METRICS)."},
      {layout.clamd_config,
       "The configuration of the product's clamd (torvelund-clamd.service), written by the "
       "installation; the system's own clamav-daemon is not touched."},
      {layout.scan_service_socket,
       "The scan service's socket (mode 0660, group " + layout.secrets_group + ")."},
      {layout.clamd_socket, "The product's clamd's socket (root only)."},
  };
}

std::string files_section(const config::Layout& layout) {
  std::string out = ".SH FILES\n";
  for (const auto& [path, what] : files_of(layout)) {
    out += ".TP\n.I " + roff_escape(path) + "\n" + roff_escape(what) + "\n";
  }
  return out;
}

}  // namespace

// Makes plain text print literally in roff. It treats the start of the text as the start of a
// line, which does no harm in mid-line, because the \& it may insert has no width.
std::string roff_escape(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // A line starting with a dot or a single quote would be read as a request and not printed:
    // .torvelund becomes \&.torvelund.
    if (line_start && (c == '.' || c == '\'')) {
      out += "\\&";
    }
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare - may be set as a typographic hyphen; \- keeps option names and paths in a form
      // that can be copied into a shell.
      out += "\\-";
    } else {
      out += c;
    }
    // Set after the character is handled, so the check above applies to the first character after
    // a newline.
    line_start = c == '\n';
  }
  return out;
}

std::string manual_page(const Command& root, const config::Layout& layout, const ManualInfo& info) {
  std::string out = ".\\\" Generated from the command tree by torvelund-gen-docs.\n";
  out += fmt::format(".TH TORVELUND 1 \"{}\" \"torvelund {}\" \"User Commands\"\n", info.date,
                     info.version);
  out += ".nh\n";  // paths are never hyphenated
  out += ".SH NAME\ntorvelund \\- malware scanner for Linux web\\-hosting servers\n";
  out += ".SH SYNOPSIS\n.B torvelund\n.I command\n.RI [ arguments ]\n.RI [ flags ]\n";
  out += ".SH DESCRIPTION\n";
  out += k_description;
  out += ".SH COMMANDS\n";
  append_commands(root, out);
  out += ".SH \"GLOBAL FLAGS\"\nEvery command takes these flags.\n";
  std::vector<const Flag*> global;
  for (const auto& flag : root.flags()) {
    if (flag.persistence == Persistence::persistent) {
      global.push_back(&flag);
    }
  }
  out += flag_items(global);
  out += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nShow the command's help.\n";
  out += files_section(layout);
  out += k_php;
  out += k_service;
  out += k_sharing;
  out += k_yara;
  out += k_monitor;
  out += k_json;
  out += k_metrics;
  out += k_exit_status;
  out += ".SH \"SEE ALSO\"\n.BR clamscan (1),\n.BR sigtool (1),\n.BR crontab (5)\n";
  return out;
}

}  // namespace cmd
