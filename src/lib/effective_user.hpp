#pragma once

#include "lib/result.hpp"

#include <sys/types.h>

#include <vector>

namespace lib {

// Root acting, for a while, with the rights of another account. Root that works inside a
// directory an account owns (creating a database there, say) would follow any link the account
// planted with root's rights; acting as the account, the files it creates are the account's own
// and a planted link leads nowhere the account could not already write.
//
// The effective user and group IDs and the supplementary groups are switched for the whole
// process (every thread) and given back when the object goes. Only root can switch.
class EffectiveUser {
 public:
  // Acts as `uid` with the group `gid` (and no other group) from now on.
  static Result<EffectiveUser> become(uid_t uid, gid_t gid);

  EffectiveUser(EffectiveUser&& other) noexcept;
  EffectiveUser& operator=(EffectiveUser&&) = delete;
  EffectiveUser(const EffectiveUser&) = delete;
  EffectiveUser& operator=(const EffectiveUser&) = delete;
  ~EffectiveUser();

 private:
  EffectiveUser(uid_t uid, gid_t gid, std::vector<gid_t> groups)
      : m_uid(uid), m_gid(gid), m_groups(std::move(groups)), m_active(true) {}
  uid_t m_uid;
  gid_t m_gid;
  std::vector<gid_t> m_groups;
  bool m_active = false;
};

}  // namespace lib
