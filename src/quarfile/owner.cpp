#include "quarfile/owner.hpp"

#include <fmt/format.h>

#include <grp.h>
#include <pwd.h>

#include <charconv>
#include <vector>

namespace quarfile {

namespace {

constexpr std::size_t k_buffer = 16384;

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
  owner.perm = fmt::format("{:o}", st.st_mode & 07777U);
  owner.uid = st.st_uid;
  owner.gid = st.st_gid;
  std::vector<char> buffer(k_buffer);
  passwd pw{};
  passwd* pw_found = nullptr;
  ::getpwuid_r(st.st_uid, &pw, buffer.data(), buffer.size(), &pw_found);
  owner.user = pw_found != nullptr ? pw_found->pw_name : "UNKNOWN";
  group gr{};
  group* gr_found = nullptr;
  ::getgrgid_r(st.st_gid, &gr, buffer.data(), buffer.size(), &gr_found);
  owner.group = gr_found != nullptr ? gr_found->gr_name : "UNKNOWN";
  return owner;
}

std::optional<mode_t> parse_perm(const std::string& perm) {
  mode_t mode = 0;
  auto [end, ec] = std::from_chars(perm.data(), perm.data() + perm.size(), mode, 8);
  if (perm.empty() || ec != std::errc() || end != perm.data() + perm.size() || mode > 07777) {
    return std::nullopt;
  }
  return mode;
}

std::optional<uid_t> uid_of(const std::string& user) {
  std::vector<char> buffer(k_buffer);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return found->pw_uid;
  }
  return decimal<uid_t>(user);
}

std::optional<gid_t> gid_of(const std::string& group_name) {
  std::vector<char> buffer(k_buffer);
  group gr{};
  group* found = nullptr;
  if (::getgrnam_r(group_name.c_str(), &gr, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return found->gr_gid;
  }
  return decimal<gid_t>(group_name);
}

}  // namespace quarfile
