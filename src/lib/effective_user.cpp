#include "lib/effective_user.hpp"

#include "lib/log.hpp"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace lib {

Result<EffectiveUser> EffectiveUser::become(uid_t uid, gid_t gid) {
  const uid_t old_uid = ::geteuid();
  const gid_t old_gid = ::getegid();
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 0));
  if (count < 0 || ::getgroups(count, groups.data()) < 0) {
    return errno_error("act as user " + std::to_string(uid) + ": read groups", errno);
  }
  EffectiveUser switched(old_uid, old_gid, std::move(groups));
  // Groups first: once the user ID is no longer root, they cannot be changed.
  if (::setgroups(1, &gid) != 0 || ::setegid(gid) != 0 || ::seteuid(uid) != 0) {
    return errno_error("act as user " + std::to_string(uid), errno);  // `switched` gives back
  }
  return switched;
}

EffectiveUser::EffectiveUser(EffectiveUser&& other) noexcept
    : m_uid(other.m_uid),
      m_gid(other.m_gid),
      m_groups(std::move(other.m_groups)),
      m_active(std::exchange(other.m_active, false)) {}

EffectiveUser::~EffectiveUser() {
  if (!m_active) {
    return;
  }
  // The user ID first: only root may set the groups again.
  if (::seteuid(m_uid) != 0 || ::setegid(m_gid) != 0 ||
      ::setgroups(m_groups.size(), m_groups.data()) != 0) {
    // Cannot happen while the saved user ID is root's; going on with the wrong rights would
    // be worse than stopping here.
    LOG_ERROR(errno_error("give back the rights of user " + std::to_string(m_uid), errno));
    std::abort();
  }
}

}  // namespace lib
