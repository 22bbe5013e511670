/*
 * Converts between a file's numeric mode and ownership and the text and names that describe them.
 * Name lookups fall back to plain decimal ids.
 */
#include "quarfile/owner.hpp"

#include "lib/accounts.hpp"

#include <fmt/format.h>

#include <charconv>

namespace quarfile {

namespace {

// The whole text must be digits that fit the type: "12a" stops early and is refused.
template <typename Id>
std::optional<Id> decimal(const std::string& text) {
  Id id{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

Owner owner_of(const struct stat& st) {
  Owner owner;
  // The mask drops the file type bits, so mode 0100644 becomes "644".
  owner.perm = fmt::format("{:o}", st.st_mode & 07777U);
  owner.uid = st.st_uid;
  owner.gid = st.st_gid;
  const auto user = lib::find_user(st.st_uid);
  owner.user = user ? user->name : "UNKNOWN";
  const auto group = lib::find_group(st.st_gid);
  owner.group = group ? group->name : "UNKNOWN";
  return owner;
}

std::optional<mode_t> parse_perm(const std::string& perm) {
  mode_t mode = 0;
  auto [end, ec] = std::from_chars(perm.data(), perm.data() + perm.size(), mode, 8);
  // The limit keeps the permission, set-id and sticky bits: "4755" passes, "10000" is 4096 and
  // exceeds 4095.
  if (perm.empty() || ec != std::errc() || end != perm.data() + perm.size() || mode > 07777) {
    return std::nullopt;
  }
  return mode;
}

// Names win over numbers, so an account actually called "1000" is found before uid 1000 is
// assumed.
std::optional<uid_t> uid_of(const std::string& user) {
  if (const auto entry = lib::find_user(user)) {
    return entry->uid;
  }
  return decimal<uid_t>(user);
}

std::optional<gid_t> gid_of(const std::string& group_name) {
  if (const auto entry = lib::find_group(group_name)) {
    return entry->gid;
  }
  return decimal<gid_t>(group_name);
}

}  // namespace quarfile
