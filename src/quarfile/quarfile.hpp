#pragma once

#include "lib/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quarfile {

// A quarantined file's record, stored as JSON beside the file (its path + ".restoreinfo").
struct Info {
  std::string Name;      // base name of the infected file
  std::string FilePath;  // absolute, cleaned path the file had; links not resolved
  std::string QuarPath;  // path of the quarantined file, or the text of a failed quarantine
  std::string QuarInfo;  // path of the record file
  std::int64_t Size = 0;
  std::string Perm;  // permission bits in octal as `stat -c %a` prints them
  std::int64_t UID = 0;
  std::int64_t GID = 0;
  std::string User;   // owner's name as `stat -c %U` prints it
  std::string Group;  // group's name as `stat -c %G` prints it
  std::string Md5;    // left empty by quarantine
  std::string Malware;

  bool operator==(const Info&) const = default;
};

// The record file's text: keys in field order, four-space indentation, no final line feed.
// Bytes of a path that are not UTF-8 are kept exactly (see lib::json).
std::string encode_record(const Info& info);
// The record on one line, for debug log entries.
std::string to_compact_json(const Info& info);
// Fills `info` from a record file's text; unknown keys are ignored, missing ones left as they are.
lib::Status decode_record(std::string_view text, Info& info);

// A path in `quarantine_dir` for the base name of `file_name` plus "." and six random hex digits
// that nothing occupies at the time of the call. Creates nothing.
std::string GenQuarPath(const std::string& quarantine_dir, const std::string& file_name);

// Moves the file at `file_path` into `quarantine_dir` under a name from GenQuarPath, makes it
// mode 0400 and writes its record beside it. Fills `info`; on failure its QuarPath holds the
// error text ("File Not Found" when the file is missing). The directories on the way are opened
// without following a link that an account could have planted; such a link refuses the move.
lib::Status Quarantine(Info& info, const std::string& file_path, const std::string& malware,
                       const std::string& quarantine_dir);

// Removes the file at the absolute path `file_path` through its parent, opened without following
// a link an account could have planted (such a link refuses the removal). A link as the last
// component is removed itself, never what it points to; a directory is refused.
lib::Status RemoveFile(const std::string& file_path);

// Fills `info` from the record of the quarantined file `quar_path` and copies the file back to
// its FilePath with its contents, times, recorded mode and owner. Never replaces anything at
// FilePath ("<FilePath> already exists\n"); the target is created exclusively inside a parent
// opened without following links an account could have planted. "File restore failed" when no
// file came of the copy.
lib::Status RestoreQuarFile(Info& info, const std::string& quar_path);

}  // namespace quarfile
