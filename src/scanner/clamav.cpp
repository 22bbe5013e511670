#include "scanner/clamav.hpp"

#include "lib/log.hpp"
#include "lib/safe_path.hpp"

namespace scanner::clamav {

namespace {

constexpr std::string_view k_unofficial = ".UNOFFICIAL FOUND";
constexpr std::string_view k_yara = "YARA.";
constexpr std::string_view k_yara_batch = "{INJECT}.yara.";
constexpr std::string_view k_separator = ": ";

}  // namespace

lib::Args batch_args(const std::string& clamscan, const std::string& signature_dir,
                     const std::string& list_path, std::int64_t max_file_size) {
  lib::Args args{clamscan,
                 "--normalize=no",
                 "--infected",
                 "--recursive",
                 "--no-summary",
                 "--max-filesize=10M",
                 "--follow-file-symlinks=0",
                 "-d",
                 signature_dir,
                 "--file-list=" + list_path};
  // A limit raised above ClamAV's usual one must reach ClamAV too, or it would pass the larger
  // files over in silence; it reads that many bytes of each, too.
  if (max_file_size > k_batch_max_file_size) {
    args[5] = "--max-filesize=" + std::to_string(max_file_size);
    args.insert(args.begin() + 6, "--max-scansize=" + std::to_string(max_file_size));
  }
  return args;
}

lib::Args single_file_args(const std::string& clamscan, const std::string& signature_dir,
                           const std::string& path) {
  // The batch run's normalisation, so that a file gets one verdict whichever way it is scanned.
  return {clamscan,
          "--normalize=no",
          "--infected",
          "--no-summary",
          "--max-filesize=10M",
          "-d",
          signature_dir,
          "--",
          path};
}

std::optional<std::string> load_failure(const lib::ExecResult& run) {
  constexpr std::string_view k_fatal = "ERROR: ";
  constexpr std::string_view k_not_loaded = "LibClamAV Error: Can't load ";
  if (run.status || run.status.error().message() != "exit status 2") {
    return std::nullopt;
  }
  std::string fatal;
  std::string files;
  std::string_view rest = run.errors;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.starts_with(k_fatal) && fatal.empty()) {
      fatal = line.substr(k_fatal.size());
    } else if (line.starts_with(k_not_loaded)) {
      files += (files.empty() ? "" : "; ") + std::string(line.substr(k_not_loaded.size()));
    }
  }
  if (fatal.empty()) {
    return std::nullopt;
  }
  return files.empty() ? fatal : fatal + " (" + files + ")";
}

lib::Status check_signatures(const std::string& clamscan, const std::string& signature_dir) {
  // Nothing to scan but the signatures to load: /dev/null is no file ClamAV scans, only warns of.
  const lib::ExecResult run =
      lib::run(lib::Command{{clamscan, "--no-summary", "--database=" + signature_dir, "/dev/null"},
                            std::nullopt,
                            lib::Stream::discard,
                            -1,
                            lib::Stream::capture});
  if (auto failure = load_failure(run)) {
    return lib::Error(*failure);
  }
  if (!run.status && run.status.error().message() != "exit status 2" &&
      run.status.error().message() != "exit status 1") {
    return run.status.error();
  }
  return lib::Status::ok();
}

std::string single_file_detection(std::string_view output, const std::string& path) {
  if (output.substr(0, path.size()) != path || output.substr(path.size(), 1) != ":") {
    return {};
  }
  std::string_view rest = output.substr(path.size() + 1);
  rest = rest.substr(0, rest.find('\n'));  // one file, one result line
  std::string name(rest);
  for (std::size_t at = name.find(k_unofficial); at != std::string::npos;
       at = name.find(k_unofficial, at)) {
    name.erase(at, k_unofficial.size());
  }
  return lib::trim(name);
}

std::string scan_single_file(const std::string& clamscan, const std::string& signature_dir,
                             const std::string& path) {
  // The exit status only says whether ClamAV found something.
  const lib::ExecResult result =
      lib::run(lib::Command{single_file_args(clamscan, signature_dir, path), std::nullopt,
                            lib::Stream::capture, -1, lib::Stream::discard});
  LOG_DEBUG("ClamScan output: ", lib::trim(result.output));
  return single_file_detection(result.output, path);
}

std::string scan_walked_file(const std::string& clamscan, const std::string& signature_dir,
                             const std::string& path) {
  lib::safe_path::Parent parent = lib::safe_path::open_parent(path);
  if (!parent) {
    LOG_WARN("Cannot scan ", path, " with ClamAV: ", parent.dir.error);
    return {};
  }
  const std::string name = "./" + parent.name;
  lib::Command command{single_file_args(clamscan, signature_dir, name), std::nullopt,
                       lib::Stream::capture, -1, lib::Stream::discard};
  command.cwd_fd = parent.dir.fd.get();
  const lib::ExecResult result = lib::run(command);
  LOG_DEBUG("ClamScan output: ", lib::trim(result.output));
  return single_file_detection(result.output, name);
}

std::string batch_detection_name(std::string_view name) {
  if (name.size() >= k_unofficial.size() &&
      name.substr(name.size() - k_unofficial.size()) == k_unofficial) {
    name.remove_suffix(k_unofficial.size());
  }
  if (name.substr(0, k_yara.size()) == k_yara) {
    return std::string(k_yara_batch) + std::string(name.substr(k_yara.size()));
  }
  return std::string(name);
}

std::string_view listed_path(std::string_view line) {
  while (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

ResultMatcher::ResultMatcher(std::vector<std::string> lines) : m_lines(std::move(lines)) {
  for (const auto& line : m_lines) {
    const std::string_view view(line);
    for (std::size_t at = view.find(k_separator); at != std::string_view::npos;
         at = view.find(k_separator, at + 1)) {
      m_candidates.insert(view.substr(0, at));
    }
  }
}

void ResultMatcher::offer(std::string_view path) {
  if (m_candidates.count(path) != 0) {
    m_submitted.emplace(path);
  }
}

std::vector<ResultMatcher::Result> ResultMatcher::results(
    std::vector<std::string>& unmatched) const {
  std::vector<Result> matched;
  for (const auto& line : m_lines) {
    const std::string_view view(line);
    std::size_t best = std::string_view::npos;
    for (std::size_t at = view.find(k_separator); at != std::string_view::npos;
         at = view.find(k_separator, at + 1)) {
      if (m_submitted.count(std::string(view.substr(0, at))) != 0) {
        best = at;  // later separators give longer paths
      }
    }
    if (best == std::string_view::npos) {
      unmatched.push_back(line);
      continue;
    }
    matched.push_back({line.substr(0, best), line.substr(best + k_separator.size())});
  }
  return matched;
}

}  // namespace scanner::clamav
