#include "hashlist/hashlist.hpp"

#include "lib/exec.hpp"
#include "lib/exit.hpp"
#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <tuple>

namespace hashlist {

namespace {

// Used both when the first entry creates a list and when a removal rewrites it.
constexpr unsigned k_list_mode = 0644;

lib::Status missing_file(const std::string& path) {
  LOG_DEBUG(path, " not found");
  return lib::Error("file not found");
}

// The "MD5:size:" head of the line `sigtool --md5 path` prints, or an empty text.
std::string sigtool_hash_head(const std::string& sigtool, const std::string& path) {
  const std::string line = lib::trim(lib::ShellExecArgs({sigtool, "--md5", path}).output);
  // Success is judged by the two colons alone, not by an exit status. The name sigtool prints
  // after them is cut off, because add_file puts its own there: "<md5>:68:a.php" becomes
  // "<md5>:68:", and then "<md5>:68:php.malware.4".
  const std::size_t first = line.find(':');
  const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
  return second == std::string::npos ? std::string() : line.substr(0, second + 1);
}

lib::Status append_line(const std::string& list, const std::string& line) {
  // O_CREAT lets the first entry make the list, and O_APPEND puts the line at the end of the file
  // as it is at the time of writing.
  lib::Fd fd(::open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, k_list_mode));
  if (!fd) {
    return lib::errno_error("open " + list, errno);
  }
  return lib::write_all(fd.get(), line + "\n", list);
}

// One entry is one line of the list, whatever the name or comment holds: a line feed would end
// it early and leave the rest as an entry of its own, which removing the file never removes.
bool holds_control_character(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would pass as less than
    // 0x20; the cast keeps accented names allowed.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

lib::Status add_file(const config::Environment& env, const std::string& list,
                     const std::string& path, const std::string& name) {
  if (lib::FileNotExists(path)) {
    return missing_file(path);
  }
  // Tested before sigtool runs, so a refused name costs no hashing and leaves the list untouched.
  if (holds_control_character(name)) {
    return lib::Error("the name or comment may not hold a line end or another control character");
  }
  const std::string head = sigtool_hash_head(env.sigtool, path);
  if (head.empty()) {
    return lib::Error("Something went wrong with sigtool");
  }
  const std::string entry = head + name;
  LOG_DEBUG(entry);
  return append_line(list, entry);
}

lib::Status remove_file(const std::string& list, const std::string& path, const char* not_listed) {
  if (lib::FileNotExists(path)) {
    return missing_file(path);
  }
  const std::string md5 = lib::Md5File(path);
  if (md5.empty()) {
    // An empty hash is in every line: never let it empty the list.
    return lib::Error("cannot read " + path);
  }
  // A list that cannot be read counts as empty, so the call ends in the `not_listed` error and
  // writes nothing.
  const std::string content = lib::read_file(list).value_or("");
  std::string kept;
  bool listed = false;
  for (std::size_t start = 0; start < content.size();) {
    std::size_t end = content.find('\n', start);
    // The line feed stays with its line, so kept lines are copied unchanged. In "a\nb" the first
    // line is positions 0 to 1 and the last, without a line feed, ends at the size.
    end = end == std::string::npos ? content.size() : end + 1;
    const std::string_view line(content.data() + start, end - start);
    // The search goes on after a match, so a file added twice under different names loses both
    // entries in one call.
    if (line.find(md5) != std::string_view::npos) {
      listed = true;
    } else {
      kept += line;
    }
    start = end;
  }
  // Returning before the write leaves the list as it was when nothing matched.
  if (!listed) {
    return lib::Error(not_listed);
  }
  return lib::write_file_atomic(list, kept, k_list_mode);
}

// `blacklist-file` and `whitelist-file`.
void add_command(const std::vector<std::string>& args, const char* usage, const char* success,
                 const std::function<lib::Status(const std::string&, const std::string&)>& add,
                 std::ostream& out) {
  if (args.size() != 2) {
    out << "ERROR : Invalid argumernts\n" << usage << "\n";
    lib::request_exit(lib::ExitStatus::failure);
  }
  if (lib::FileNotExists(args[0])) {
    out << "ERROR:  " << args[0] << "  does not exists\n";
    lib::request_exit(lib::ExitStatus::failure);
  }
  if (lib::Status added = add(args[0], args[1]); !added) {
    out << "ERROR:  " << added.error().message() << "\n";
    lib::request_exit(lib::ExitStatus::failure);
  }
  out << success << "\n";
}

// `unblacklist-file` and `unwhitelist-file`.
void remove_command(const std::vector<std::string>& args, const char* success,
                    const std::function<lib::Status(const std::string&)>& remove,
                    std::ostream& out) {
  if (args.empty()) {
    out << "ERROR: No filename provided\n";
    lib::request_exit(lib::ExitStatus::failure);
  }
  if (lib::FileNotExists(args[0])) {
    out << "ERROR:  " << args[0] << " doesn't exists\n";
    lib::request_exit(lib::ExitStatus::failure);
  }
  if (lib::Status removed = remove(args[0]); !removed) {
    out << removed.error().message() << "\n";
    lib::request_exit(lib::ExitStatus::failure);
  }
  out << success << "\n";
}

}  // namespace

lib::Status AddFileToUserBlacklist(const config::Environment& env, const std::string& path,
                                   const std::string& malware_name) {
  return add_file(env, env.layout.custom_blacklist_file, path, malware_name);
}

lib::Status AddFileToUserWhitelist(const config::Environment& env, const std::string& path,
                                   const std::string& comment) {
  // The comment takes the place that the malware name has in a blacklist entry, so it is held to
  // the same ban on control characters.
  return add_file(env, env.layout.custom_whitelist_fp_file, path, comment);
}

lib::Status RemoveFileFromUserBlacklist(const config::Environment& env, const std::string& path) {
  return remove_file(env.layout.custom_blacklist_file, path, "File not found in user blacklist");
}

lib::Status RemoveFileFromUserWhitelist(const config::Environment& env, const std::string& path) {
  return remove_file(env.layout.custom_whitelist_fp_file, path, "File not found in user whitelist");
}

void BlacklistFileCommand(const config::Environment& env, const std::vector<std::string>& args,
                          std::ostream& out) {
  // The lambda holds `env` by reference, which is enough because add_command calls it before
  // returning and does not keep it.
  add_command(
      args, "torvelund blacklist-file /file/path  php.malware.4", "SUCCESS: file is blacklisted",
      [&env](const auto& path, const auto& name) {
        return AddFileToUserBlacklist(env, path, name);
      },
      out);
}

void WhitelistFileCommand(const config::Environment& env, const std::vector<std::string>& args,
                          std::ostream& out) {
  add_command(
      args, "torvelund whitelist-file /file/path  comment", "SUCCESS: file is whitelisted",
      [&env](const auto& path, const auto& name) {
        return AddFileToUserWhitelist(env, path, name);
      },
      out);
}

void UnblacklistFileCommand(const config::Environment& env, const std::vector<std::string>& args,
                            std::ostream& out) {
  remove_command(
      args, "SUCCESS: File MD5 Hash removed from user Blacklist",
      [&env](const auto& path) { return RemoveFileFromUserBlacklist(env, path); }, out);
}

void UnwhitelistFileCommand(const config::Environment& env, const std::vector<std::string>& args,
                            std::ostream& out) {
  // Only the whitelist is searched; an entry for the same file in the blacklist stays.
  remove_command(
      args, "SUCCESS: File MD5 Hash removed from user whitelist",
      [&env](const auto& path) { return RemoveFileFromUserWhitelist(env, path); }, out);
}

}  // namespace hashlist
