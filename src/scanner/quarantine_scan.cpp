#include "scanner/quarantine_scan.hpp"

#include "lib/console.hpp"
#include "lib/exec.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "quarfile/quarfile.hpp"
#include "scanner/detection_list.hpp"

#include <cerrno>
#include <cstdio>

namespace scanner {

namespace {

namespace delimited = lib::delimited;

// Moves `path` into quarantine and returns the record's third field: the quarantine path, or
// the text of the failure (printed on its own line first).
std::string quarantine_one(const std::string& path, const std::string& malware,
                           const std::string& quarantine_dir, std::ostream& out) {
  quarfile::Info info;
  if (lib::Status status = quarfile::Quarantine(info, path, malware, quarantine_dir); !status) {
    lib::print_line(out, {status.error().message()});
    return status.error().message();
  }
  return info.QuarPath;
}

// A relative path in a stored list would be resolved against whatever directory the quarantine
// runs in, naming a file that was never scanned: it is refused, as quarantine_one reports.
std::string refuse_relative(const std::string& path, std::ostream& out) {
  const std::string message = "ERROR: Not an absolute path, not quarantined: " + path;
  lib::print_line(out, {message});
  return message;
}

// A file found in a quarantine (or another of the program's directories, where a scan started)
// stays where it is: moved again, its account's restore-file would no longer find it.
std::string keep_in_place(const std::string& path) {
  return "Not quarantined again: " + path + " is in a quarantine, report or temporary directory";
}

// Quarantines the file of each record of `list` and returns the rewritten list; `failed` counts
// the records whose file was not quarantined, except those kept in place on purpose.
std::string quarantine_records(std::string_view list, const std::string& quarantine_dir,
                               std::ostream& out, const ProductDirectories* kept,
                               std::int64_t& failed) {
  std::string rewritten;
  InfectedListReader reader(list);
  while (std::optional<delimited::Record> record = reader.next()) {
    if (record->size() < 2) {
      lib::print_line(out, {"ERROR: Less than two records - ", delimited::log_text(*record)});
      ++failed;
      continue;
    }
    // The path stays as it was scanned: trimming it could name another file.
    const std::string& path = (*record)[0];
    const std::string malware = lib::trim((*record)[1]);
    const bool kept_in_place = kept != nullptr && kept->contains(path);
    const std::string third = !path.starts_with('/') ? refuse_relative(path, out)
                              : kept_in_place        ? keep_in_place(path)
                                              : quarantine_one(path, malware, quarantine_dir, out);
    if (!kept_in_place && !third.starts_with('/')) {
      ++failed;
    }
    rewritten += delimited::format_record({path, malware, third}, ':');
    lib::print_line(out, {path, ":", malware, " => ", third});
  }
  return rewritten;
}

// Puts the rewritten list `temporary` in place of `list`; a failure is logged.
void replace_list(const std::string& temporary, const std::string& list) {
  // One rename replaces the old list, so that no moment is left without a list.
  if (std::rename(temporary.c_str(), list.c_str()) != 0) {
    LOG_ERROR(lib::errno_error("rename " + temporary + " " + list, errno));
  }
}

}  // namespace

lib::Status QuarantineInfectedFiles(ScanReport& report, const std::string& quarantine_dir,
                                    std::ostream& out, const ProductDirectories* kept) {
  if (report.Status == "running") {
    lib::print_line(out, {"ERROR: The scan status shows it's still running with PID ",
                          std::to_string(report.PID), ". Wait for the scan to complete."});
    return lib::Error("the scan is still running");
  }
  if (report.Quarantine) {
    lib::print_line(out, {"This scan is already Quarantined."});
    return lib::Error("the scan is already quarantined");
  }
  if (report.FilesInfected == 0) {
    lib::print_line(out, {"There are no infected files to quarantine"});
    return lib::Status::ok();
  }

  // The list and its replacement must both be there before a file is moved.
  auto list = lib::read_file(report.ReportFile);
  if (!list) {
    lib::print_line(out, {list.error().message()});
    return list.error();
  }
  const std::string temporary = report.ReportFile + ".tmp";
  if (lib::Status created = lib::write_file(temporary, "", 0600); !created) {
    lib::print_line(out, {created.error().message()});
    return created;
  }

  std::int64_t failed = 0;
  const std::string rewritten = quarantine_records(*list, quarantine_dir, out, kept, failed);

  // Without the rewritten list the old one stays: the files moved so far keep their records in
  // the quarantine directory, and the scan is not marked quarantined.
  if (lib::Status written = lib::write_file(temporary, rewritten, 0644); !written) {
    LOG_ERROR(written.error());
    lib::print_line(out, {written.error().message()});
    std::remove(temporary.c_str());
    return written;
  }
  replace_list(temporary, report.ReportFile);

  report.Quarantine = true;
  std::ignore = report.SaveReport();  // logged inside; the files are quarantined all the same
  lib::print_line(out, {"Files Quarantined"});
  if (failed > 0) {
    return lib::Error(std::to_string(failed) + " of the files were not quarantined");
  }
  return lib::Status::ok();
}

lib::Status RestoreScan(const ScanReport& report, std::ostream& out,
                        const std::function<void(const quarfile::Info&)>& restored) {
  if (!report.Quarantine) {
    lib::print_line(out, {"No quarantined files found for SCAN ID", report.ID});
    return lib::Error("the scan was not quarantined");
  }
  if (report.FilesInfected == 0) {
    lib::print_line(out, {"No quarantined files found for SCAN ID", report.ID,
                          ". Number of infected files is 0"});
    return lib::Status::ok();
  }
  auto list = lib::read_file(report.ReportFile);
  if (!list) {
    lib::print_line(out, {list.error().message()});
    return list.error();
  }
  std::int64_t failed = 0;
  delimited::Reader reader(*list, ':', delimited::Quotes::strict);
  for (;;) {
    delimited::ReadResult result = reader.next();
    if (result.error == delimited::ReadError::end_of_file) {
      break;
    }
    ++failed;  // until the file is back
    if (result.record.size() < 3) {
      lib::print_line(out,
                      {"ERROR: Not enough entires in line. ", delimited::log_text(result.record)});
      continue;
    }
    if (!result.ok()) {
      lib::print_line(out, {result.message});
      continue;
    }
    if (!result.record[2].starts_with('/')) {
      lib::print_line(out, {"ERROR: Not an absolute path, not restored:", result.record[2]});
      continue;
    }
    quarfile::Info info;
    if (lib::Status status = quarfile::RestoreQuarFile(info, result.record[2]); !status) {
      lib::print_line(out, {status.error().message()});
      continue;
    }
    lib::print_line(out, {"RESTORED: ", info.QuarPath, "=>", info.FilePath});
    if (restored) {
      restored(info);
    }
    --failed;
  }
  if (failed > 0) {
    return lib::Error(std::to_string(failed) + " of the files were not restored");
  }
  return lib::Status::ok();
}

}  // namespace scanner
