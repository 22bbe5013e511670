#pragma once

#include "lib/exec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace scanner::clamav {

// ClamAV prints file names bare, and file names are chosen by whoever uploads the files: a name
// can hold ": ", " FOUND" or look like another account's path. The program therefore never takes
// a path from ClamAV's text: each result line is matched to a path that was submitted to it.

// The arguments of one ClamAV run over the file list at `list_path`.
// Links in the list are not followed: the walk that made it lists none, so one found there was
// put in place of a file after the walk.
// ClamAV examines files of up to 10 MiB unless the listing's limit is higher (`max_file_size`),
// and then up to that limit.
inline constexpr std::int64_t k_batch_max_file_size = 10LL * 1024 * 1024;
lib::Args batch_args(const std::string& clamscan, const std::string& signature_dir,
                     const std::string& list_path,
                     std::int64_t max_file_size = k_batch_max_file_size);

// The arguments of one ClamAV run over the single file at `path` (after "--", so that a name
// beginning with "-" is never read as an option).
lib::Args single_file_args(const std::string& clamscan, const std::string& signature_dir,
                           const std::string& path);

// The detection name in the trimmed output of a single-file run over `path`: the text after
// `path` and ":", trimmed, without ".UNOFFICIAL FOUND"; empty when the output is not a result
// line for `path`.
std::string single_file_detection(std::string_view output, const std::string& path);

// Runs ClamAV over the single file at `path` and returns its detection name (as
// single_file_detection gives it), or an empty text.
std::string scan_single_file(const std::string& clamscan, const std::string& signature_dir,
                             const std::string& path);

// The same for a file found by a walk whose path no list line can carry (a line feed in a name,
// or longer than the kernel takes in one path): ClamAV starts in the file's directory, opened
// without following a link an account could have planted, and is given the name alone. Returns
// an empty text, after a warning, when the directory cannot be opened.
std::string scan_walked_file(const std::string& clamscan, const std::string& signature_dir,
                             const std::string& path);

// A batch detection name as the infected-file lists hold it: ".UNOFFICIAL FOUND" removed where
// it ends the name, and a YARA rule's "YARA." prefix read as "{INJECT}.yara.".
std::string batch_detection_name(std::string_view name);

// Why ClamAV scanned nothing in the run `run`, whose standard error was captured: its
// signatures did not load (it ends with status 2 and its own "ERROR: " line, naming the files it
// could not load on "LibClamAV Error: Can't load" lines). Nothing when the run scanned: trouble
// with single files is a warning, and the run goes on.
std::optional<std::string> load_failure(const lib::ExecResult& run);

// Loads the signature directory `signature_dir` as a scan does, scanning nothing; the error is
// ClamAV's, naming the files that do not load.
lib::Status check_signatures(const std::string& clamscan, const std::string& signature_dir);

// The path as ClamAV reads it from a file list line: without trailing carriage returns.
std::string_view listed_path(std::string_view line);

// Matches ClamAV result lines to the paths that were submitted in one run.
//
// Each line is "<path>: <name>". The candidates of a line are its prefixes that end before a
// ": "; the path of the line is the longest candidate that was submitted. The submitted paths
// are streamed through offer(), so memory grows with the detections, not with the list.
class ResultMatcher {
 public:
  explicit ResultMatcher(std::vector<std::string> lines);
  // The candidates point into the lines: a copy would point into the original's. A move keeps
  // the lines' storage, and so the candidates.
  ResultMatcher(const ResultMatcher&) = delete;
  ResultMatcher& operator=(const ResultMatcher&) = delete;
  ResultMatcher(ResultMatcher&&) = default;
  ResultMatcher& operator=(ResultMatcher&&) = default;

  // Records `path` as submitted when some line could belong to it.
  void offer(std::string_view path);

  struct Result {
    std::string path;  // a submitted path, byte for byte
    std::string name;  // the text after "<path>: "
  };

  // The matched lines in their order; `unmatched` receives the lines that belong to no
  // submitted path.
  std::vector<Result> results(std::vector<std::string>& unmatched) const;

 private:
  std::vector<std::string> m_lines;
  std::unordered_set<std::string_view> m_candidates;  // views into m_lines
  std::unordered_set<std::string> m_submitted;
};

}  // namespace scanner::clamav
