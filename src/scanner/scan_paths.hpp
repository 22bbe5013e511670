#pragma once

#include "config/environment.hpp"
#include "lib/walk.hpp"
#include "scanner/batch.hpp"
#include "scanner/product_dirs.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace scanner {

// The files of a scan: regular files of at most `max_size` bytes (SCAN_MAX_FILE_SIZE, 9 MiB unless
// the deployment sets it) under the starting paths. Their paths stand one per line in a temporary
// list file, except names holding a line feed or a carriage return, which no line list can carry:
// those are kept apart and scanned all the same. Larger files are skipped, each recorded with why
// in a second temporary file, so that the report can list them.
struct FileList {
  std::string list_path;  // empty when the list file could not be created
  std::vector<std::string> unlisted;
  std::string skipped_path;  // skipped_record lines; empty when the file could not be created
  std::int64_t max_size = lib::k_listing_max_size;
  // The program's own directories, never entered from above (but walked whole when a start
  // lies in one).
  std::shared_ptr<const ProductDirectories> own_dirs;

  FileList() = default;
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;
  FileList(FileList&& other) noexcept;
  FileList& operator=(FileList&&) = delete;
  ~FileList();  // removes the list file

  // A new empty list file in the temporary directory of `env` named after `prefix`; the walks
  // leave out the program's own directories (ProductDirectories).
  static FileList create(const config::Environment& env, const std::string& prefix);

  // Adds the regular files under `start`, as `find START -type f` lists them, that are not larger
  // than `max_size`; the larger ones are recorded as skipped.
  void add_files_under(const std::string& start);

  // The same for the regular files under `start` that `select` accepts.
  void add_files_under(const std::string& start, const lib::FileSelector& select);

  // Adds the files under each of `starts`, each file once: a start that is another, or lies
  // inside another (an addon domain's web root inside the account's), is walked with it.
  void add_files_under_all(const std::vector<std::string>& starts);
  void add_files_under_all(const std::vector<std::string>& starts, const lib::FileSelector& select);
};

struct ScanOptions {
  std::vector<std::string> paths;
  std::string email_to;
  std::string email_from;
  bool email_when_positive = false;
  bool quarantine = false;
  std::string scan_id_file;
};

// The `scan` command: lists the files under every path in order into one list, runs a recorded
// scan of it (printing to `out`), then quarantines and mails as the options ask. Returns whether
// it found something; a scan that failed, or whose quarantine or mail failed, ends the process
// with status 1 once everything is done.
bool ScanPaths(const ScanContext& ctx, const ScanOptions& options, std::ostream& out);

// The `scan-from-file` command: every line of the list file named by the first of `args` is a
// starting path. Returns whether it found something, failures as ScanPaths.
bool ScanListedPaths(const ScanContext& ctx, const std::vector<std::string>& args,
                     const std::string& scan_id_file, std::ostream& out);

}  // namespace scanner
