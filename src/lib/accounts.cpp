#include "lib/accounts.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace lib {

namespace {

// The buffer the C library fills grows until the entry fits; no entry is anywhere near the
// limit, which only stops a library that keeps asking for more.
constexpr std::size_t k_first_buffer = 4096;
constexpr std::size_t k_largest_buffer = std::size_t{1} << 24;

UserEntry user_entry(const passwd& entry) {
  return {entry.pw_name, entry.pw_uid, entry.pw_gid, entry.pw_dir != nullptr ? entry.pw_dir : ""};
}

GroupEntry group_entry(const group& entry) {
  return {entry.gr_name, entry.gr_gid};
}

// Runs one of the reentrant lookups (getpwnam_r and its kin) with `key`.
template <typename Raw, typename Key, typename Lookup, typename Convert>
auto lookup(const Key& key, Lookup call, Convert convert, const std::string& what)
    -> Result<std::optional<decltype(convert(std::declval<const Raw&>()))>> {
  using Entry = decltype(convert(std::declval<const Raw&>()));
  std::vector<char> buffer(k_first_buffer);
  for (;;) {
    Raw raw{};
    Raw* found = nullptr;
    const int rc = call(key, &raw, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < k_largest_buffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found != nullptr) {
      return std::optional<Entry>(convert(raw));
    }
    // Not found is 0, or one of the codes the C library gives for it on some services.
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
      return std::optional<Entry>();
    }
    return errno_error("looking up " + what, rc);
  }
}

template <typename Entry>
std::optional<Entry> or_none(Result<std::optional<Entry>> result) {
  return result ? std::move(*result) : std::nullopt;
}

}  // namespace

Result<std::optional<UserEntry>> lookup_user(const std::string& name) {
  return lookup<passwd>(name.c_str(), ::getpwnam_r, user_entry, "account " + name);
}

Result<std::optional<UserEntry>> lookup_user(uid_t uid) {
  return lookup<passwd>(uid, ::getpwuid_r, user_entry, "user ID " + std::to_string(uid));
}

Result<std::optional<GroupEntry>> lookup_group(const std::string& name) {
  return lookup<group>(name.c_str(), ::getgrnam_r, group_entry, "group " + name);
}

Result<std::optional<GroupEntry>> lookup_group(gid_t gid) {
  return lookup<group>(gid, ::getgrgid_r, group_entry, "group ID " + std::to_string(gid));
}

std::optional<UserEntry> find_user(const std::string& name) {
  return or_none(lookup_user(name));
}
std::optional<UserEntry> find_user(uid_t uid) {
  return or_none(lookup_user(uid));
}
std::optional<GroupEntry> find_group(const std::string& name) {
  return or_none(lookup_group(name));
}
std::optional<GroupEntry> find_group(gid_t gid) {
  return or_none(lookup_group(gid));
}

}  // namespace lib
