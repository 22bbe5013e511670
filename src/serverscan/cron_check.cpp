#include "serverscan/serverscan.hpp"
#include <glob.h>

#include "lib/exec.hpp"

namespace serverscan {

namespace {

// The entries of the cron spool, as the shell expands `/var/spool/cron/*`.
std::vector<std::string> spool_entries(const std::string& spool) {
  std::vector<std::string> entries;
  glob_t matches{};
  if (::glob((spool + "/*").c_str(), 0, nullptr, &matches) == 0) {
    for (std::size_t i = 0; i < matches.gl_pathc; ++i) {
      entries.emplace_back(matches.gl_pathv[i]);
    }
  }
  ::globfree(&matches);
  return entries;
}

// The account a cron table belongs to: the first name below the spool (root for
// /var/spool/cron/root, crontabs for /var/spool/cron/crontabs/root); empty outside the spool.
std::string account_of(const std::string& spool, const std::string& path) {
  const std::string prefix = spool + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) {
    return {};
  }
  const std::size_t end = path.find('/', prefix.size());
  return path.substr(prefix.size(), end == std::string::npos ? end : end - prefix.size());
}

// The files under the spool whose content matches `expression` without regard to case, and
// for each its lines that hold `word`, as `grep -lir` and `grep -i` find them. Every value
// reaches grep as one argument; no shell is involved.
void check_cron(const config::Layout& layout, const std::string& expression,
                const std::string& word, const std::string& label, Findings& findings) {
  const std::vector<std::string> entries = spool_entries(layout.cron_spool_dir);
  if (entries.empty()) {
    return;
  }
  lib::Args select = {"grep", "-lir", "-e", expression, "--"};
  select.insert(select.end(), entries.begin(), entries.end());
  const std::string paths = lib::ShellExecArgs(select).output;  // Errors mean no finding.
  std::size_t start = 0;
  while (start < paths.size()) {
    std::size_t end = paths.find('\n', start);
    end = end == std::string::npos ? paths.size() : end;
    const std::string path = lib::trim(std::string_view(paths).substr(start, end - start));
    start = end + 1;
    const std::string account = account_of(layout.cron_spool_dir, path);
    if (account.empty()) {
      continue;
    }
    const std::string lines = lib::ShellExecArgs({"grep", "-i", "-e", word, "--", path}).output;
    findings.push_back(label + " " + account + " : [ " + lines + " ]\n");
  }
}

}  // namespace

void checkCronPastebin(const config::Layout& layout, const std::string& paste_domain,
                       Findings& findings) {
  check_cron(layout, paste_domain, "pastebin", "Suspicious Pastebin cron found under user",
             findings);
}

void checkCronVarTmp(const config::Layout& layout, Findings& findings) {
  check_cron(layout, "/var/tmp", "/var/tmp", "Suspicious /var/tmp cron found under user", findings);
}

void Check(const config::Layout& layout, const std::string& paste_domain, std::ostream& out) {
  out << "Checking server. Please wait ...\n";
  Findings findings;
  checkCronPastebin(layout, paste_domain, findings);
  checkCronVarTmp(layout, findings);
  if (findings.empty()) {
    out << "Nothing suspicious found. Your server is ok :)\n";
    return;
  }
  for (const auto& finding : findings) {
    out << finding << "\n";
  }
}

}  // namespace serverscan
