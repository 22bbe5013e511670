#include "config/web_account.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <array>

namespace config {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<SystemAccount> find_account(const std::string& name) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 16384> buffer{};
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return SystemAccount{entry.pw_name, entry.pw_uid, entry.pw_gid};
}

std::optional<gid_t> find_group(const std::string& name) {
  struct group entry {};
  struct group* found = nullptr;
  std::array<char, 16384> buffer{};
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return entry.gr_gid;
}

std::optional<SystemAccount> web_server_account(const Layout& layout) {
  if (exists(layout.cpanel_dir) || exists(layout.directadmin_dir)) {
    return find_account(layout.panel_web_account);
  }
  for (const std::string& name : layout.web_accounts) {
    if (auto account = find_account(name)) {
      return account;
    }
  }
  return std::nullopt;
}

}  // namespace config
