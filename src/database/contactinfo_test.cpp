#include "database/contactinfo.h"

#include <gtest/gtest.h>

#include "database/fixture_test.h"
#include "database/user.h"

namespace hx {
namespace {

using testing::StorageTest;

TEST(ContactInfoTest, FullName) {
  ContactInfo c;
  c.GivenName = "John";
  c.MiddleInit = "Q";
  c.FamilyName = "Public";
  c.Prefix = "Dr.";
  c.Suffix = "Jr.";
  EXPECT_EQ(c.FullName(true), "Dr. John Q. Public Jr.");
  EXPECT_EQ(c.FullName(false), "John Q. Public");
  c.MiddleInit = " ";  // the registration form stores a blank
  c.Prefix = "";
  EXPECT_EQ(c.FullName(true), "John Public Jr.");
  EXPECT_EQ(ContactInfo().FullName(true), "");
}

TEST_F(StorageTest, ContactSaveAndEmailChange) {
  auto admin = HxGetContactInfo(ctx_, 2);
  ASSERT_TRUE(admin) << admin.error().What();
  EXPECT_EQ((*admin)->FullName(false), "System Administrator");
  auto for_user = HxGetContactInfoForUser(ctx_, 2);
  ASSERT_TRUE(for_user);
  EXPECT_EQ(for_user->get(), admin->get());
  EXPECT_EQ(HxGetContactInfoForUser(ctx_, 99).error().message(), "contact not found");
  EXPECT_TRUE(HxGetContactInfo(ctx_, 99).error().Is(mysql::kErrNoRows));

  // Editing a clone leaves the cached record alone until the save.
  auto edit = (*admin)->Clone();
  edit->Email = "ADMIN@Hexmoor.invalid";  // only the case differs
  edit->Phone = "555-0100";
  EXPECT_FALSE((*HxGetContactInfo(ctx_, 2))->Phone.has_value());
  auto changed = edit->Save(ctx_, 2, "");
  ASSERT_TRUE(changed) << changed.error().What();
  EXPECT_FALSE(*changed);
  EXPECT_TRUE(edit->LastUpdate.has_value());
  EXPECT_EQ((*HxGetContactInfo(ctx_, 2))->Phone, "555-0100");
  edit = (*HxGetContactInfo(ctx_, 2))->Clone();
  edit->Email = "root@example.com";
  EXPECT_TRUE(*edit->Save(ctx_, 2, ""));

  // A second record for a user who has one updates that one.
  ContactInfo fresh;
  fresh.OwnerUid = 2;
  fresh.GivenName = "Sys";
  fresh.Email = "root@example.com";
  auto r = fresh.Save(ctx_, 5, "7.7.7.7");  // by another user
  ASSERT_TRUE(r);
  EXPECT_EQ(fresh.ContactId, 2);
  EXPECT_EQ(One<std::int64_t>("SELECT COUNT(*) FROM contacts WHERE owner_uid = 2 AND owner_commid = -1"), 1);

  // A community's record, new.
  ContactInfo comm;
  comm.OwnerUid = 2;
  comm.OwnerCommId = 42;
  comm.Locality = "Here";
  auto ins = comm.Save(ctx_, 2, "");
  ASSERT_TRUE(ins);
  EXPECT_TRUE(*ins);  // insertions count as changes
  EXPECT_GT(comm.ContactId, 4);
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{"109 5 0 7.7.7.7 uid=2 contactid=2 - -",
                                                   "203 2 42 - contactid=" + std::to_string(comm.ContactId) + " - - -"}));
}

}  // namespace
}  // namespace hx
