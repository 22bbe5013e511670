#include "lib/accounts.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Accounts, LookupsByNameAndByIdAgree) {
  const auto root = lib::lookup_user("root");
  ASSERT_TRUE(root);
  ASSERT_TRUE(*root);
  EXPECT_EQ((*root)->uid, 0U);
  EXPECT_EQ((*root)->home, "/root");
  const auto by_id = lib::find_user(uid_t{0});
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->name, "root");

  const auto group = lib::find_group("root");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->gid, 0U);
  const auto group_by_id = lib::find_group(gid_t{0});
  ASSERT_TRUE(group_by_id);
  EXPECT_EQ(group_by_id->name, "root");
}

TEST(Accounts, AnAbsentEntryIsNoEntryAndNoError) {
  const auto user = lib::lookup_user("torvelund-no-such-account");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_FALSE(*user);
  const auto group = lib::lookup_group("torvelund-no-such-group");
  ASSERT_TRUE(group) << group.error().message();
  EXPECT_FALSE(*group);
  EXPECT_FALSE(lib::find_user(uid_t{4123456789U}));
  EXPECT_FALSE(lib::find_group(gid_t{4123456789U}));
}

}  // namespace
