/*
 * Tests the user layer against the fixture's installed schema: lookups, password and token log-ins
 * with the guess limiter, account creation and e-mail confirmation, audited administrator edits,
 * flags, preferences and properties, name rules and password change requests. Most tests create
 * accounts through NewUser and check side effects by draining AuditRows(), which returns the rows
 * written since its last call, so a bare call resets the baseline. ResetUserCachesForTesting()
 * follows direct database writes so later lookups read the database instead of user objects cached
 * before the write.
 */
#include "database/user.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "database/community.h"
#include "database/fixture_test.h"
#include "database/guess_limit.h"
#include "database/hotlist.h"
#include "database/password.h"
#include "database/sidebox.h"

namespace hx {
namespace {

using testing::InstallSchema;
using testing::StorageTest;

// Uids of the two accounts the installed schema creates, the anonymous user and the Administrator,
// as the first test confirms.
constexpr std::int32_t kAnon = 1, kAdmin = 2;

class UserTest : public StorageTest {
 protected:
  // Creates an account through the real creation path; the IP passed here shows up in the creation
  // audit row checked in NewAccountsAndConfirmation, and the default password is the one later
  // log-ins use.
  UserPtr NewUser(const std::string& name, const std::string& pw = "secret-pw") {
    auto u = HxCreateNewUser(ctx_, name, pw, "reminder", std::nullopt, "10.0.0.9");
    EXPECT_TRUE(u) << u.error().What();
    return *u;
  }
  // Writes the hash column directly, bypassing the user API, then drops the user caches so the
  // next lookup reads the new hash rather than a record cached before the write.
  void SetStoredHash(std::int32_t uid, const std::string& hash) {
    ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE users SET passhash = ? WHERE uid = ?", hash, uid));
    ResetUserCachesForTesting();
  }
};

TEST_F(UserTest, LookupByIdAndNameShareOneRecord) {
  auto by_id = HxGetUser(ctx_, kAdmin);
  ASSERT_TRUE(by_id);
  auto by_name = HxGetUserByName(ctx_, "administrator");  // names ignore case
  ASSERT_TRUE(by_name);
  // Both lookups return the same object pointer, so a lookup by id and one by name share one
  // cached record rather than separate copies.
  EXPECT_EQ(by_id->get(), by_name->get());
  EXPECT_EQ((*by_name)->Username(), "Administrator");
  EXPECT_EQ((*by_id)->BaseLevel(), 64999);
  auto anon = HxGetAnonUser(ctx_);
  ASSERT_TRUE(anon);
  EXPECT_EQ((*anon)->Uid(), kAnon);
  EXPECT_TRUE((*anon)->IsAnon());
  // Uid 999 is never created by the schema or this test, so the lookup must fail with kErrNoUser
  // and that fixed message.
  auto missing = HxGetUser(ctx_, 999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNoUser));
  EXPECT_EQ(missing.error().message(), "no such user");
  EXPECT_TRUE(HxGetUserByName(ctx_, "nobody").error().Is(kErrNoUser));
}

TEST_F(UserTest, AdministratorLogsInWithTheInstalledPassword) {
  // The installation gave the Administrator the password of its setting.
  auto u = HxAuthenticateUser(ctx_, "administrator", InstallSchema().admin_password, "127.0.0.1");
  ASSERT_TRUE(u) << u.error().What();
  EXPECT_EQ((*u)->Uid(), kAdmin);
  EXPECT_EQ((*u)->Username(), "Administrator");
  EXPECT_TRUE((*u)->LastAccess().has_value());
  // A successful log-in writes exactly one audit row carrying the uid and the client IP, compared
  // verbatim.
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{"101 2 0 127.0.0.1 - - - -"}));
  // An empty password is refused even for a valid name.
  EXPECT_FALSE(HxAuthenticateUser(ctx_, "Administrator", "", ""));
}

TEST_F(UserTest, PasswordAuthentication) {
  auto alice = NewUser("alice", "right");
  AuditRows();  // drop the creation record
  auto bob = NewUser("bob", "x");
  // A legacy SHA-1 hash, stored in capitals as some imports have it.
  auto sha1_upper = [](std::string_view pw) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(pw.data()), pw.size(), d);
    std::string s;
    // Two hex digits per byte turn the 20-byte digest into 40 characters.
    for (unsigned char c : d) s += fmt::format("{:02X}", c);
    return s;
  };
  SetStoredHash(bob->Uid(), sha1_upper("legacy-pw"));
  auto empty = NewUser("emptyhash", "pw");
  SetStoredHash(empty->Uid(), "");
  auto locked = NewUser("locked", "pw");
  // Locks the account through the second argument, as set by the Administrator, so its correct
  // password is still refused below.
  ASSERT_TRUE((*HxGetUser(ctx_, locked->Uid()))->SetSecurityData(ctx_, 1000, true, true, kAdmin, ""));
  // Drains the rows from creation and the lockout so each case starts with an empty audit log.
  AuditRows();

  // Each case gives the name and password tried, the expected error message (null for success) and
  // the one audit row expected; names in braces stand for uids known only at run time.
  const struct {
    const char *name, *password, *error, *audit;
  } cases[] = {
      {"alice", "right", nullptr, "101 {alice} 0 1.2.3.4 - - - -"},
      {"ALICE", "wrong", "the password you have specified is incorrect; please try again",
       "102 {alice} 0 1.2.3.4 Bad password - - -"},
      {"emptyhash", "", "the password you have specified is incorrect; please try again",
       "102 {empty} 0 1.2.3.4 Bad password - - -"},  // an empty stored hash admits nothing
      {"nobody", "x", "the user account you have specified does not exist; please try again",
       "102 0 0 1.2.3.4 Bad username: nobody - - -"},
      {"Rizurezuz_Aduraz", "", "this account cannot be explicitly logged into; please try again",
       "102 1 0 1.2.3.4 Anonymous user - - -"},
      {"locked", "pw",
       "this account has been administratively locked; please contact the system administrator for assistance",
       "102 {locked} 0 1.2.3.4 Account locked out - - -"},
      {"bob", "legacy-pw", nullptr, "101 {bob} 0 1.2.3.4 - - - -"},
  };
  // Replaces a placeholder with the uid of the matching account, e.g. "{alice}" becomes alice's
  // decimal uid so the row matches the stored one; only the first occurrence is replaced, which
  // suffices as each row names one uid.
  auto fill = [&](std::string s) {
    for (auto [k, v] : {std::pair{"{alice}", alice->Uid()}, {"{bob}", bob->Uid()}, {"{locked}", locked->Uid()}, {"{empty}", empty->Uid()}})
      if (auto p = s.find(k); p != std::string::npos) s.replace(p, std::string_view(k).size(), std::to_string(v));
    return s;
  };
  for (const auto& c : cases) {
    auto r = HxAuthenticateUser(ctx_, c.name, c.password, "1.2.3.4");
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().What();
    }
    // Every attempt, successful or not, must leave exactly one audit row, and reading it also
    // clears the log for the next case.
    EXPECT_EQ(AuditRows(), std::vector<std::string>{fill(c.audit)}) << c.name;
  }
  // The legacy hash was replaced by a salted one at the log-in and still works.
  auto stored = One<std::string>("SELECT passhash FROM users WHERE username = 'bob'");
  EXPECT_TRUE(stored.starts_with("$argon2id$")) << stored;
  // Drops cached users so the next log-in verifies against the rewritten hash read from the
  // database.
  ResetUserCachesForTesting();
  EXPECT_TRUE(HxAuthenticateUser(ctx_, "bob", "legacy-pw", ""));
  // Password comparison is case-sensitive even though the old hex hash was stored in capitals.
  EXPECT_FALSE(HxAuthenticateUser(ctx_, "bob", "LEGACY-PW", ""));
}

TEST_F(UserTest, GuessingIsBounded) {
  auto carol = NewUser("carol", "good");
  // Spends every free try on a wrong password; each attempt simply fails.
  for (int i = 0; i < GuessLimiter::kFreeTries; ++i) EXPECT_FALSE(HxAuthenticateUser(ctx_, "carol", "bad", ""));
  auto r = HxAuthenticateUser(ctx_, "carol", "good", "");  // even the right password waits now
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrTooManyTries));
  EXPECT_EQ(r.error().message(), "too many failed attempts; please try again in 30s");
  // The limiter key for log-ins is "login:" followed by the uid; clearing it directly lets the
  // right password through again without waiting.
  Guesses().Success("login:" + std::to_string(carol->Uid()));
  EXPECT_TRUE(HxAuthenticateUser(ctx_, "carol", "good", ""));
}

TEST(GuessLimiterTest, DelayGrowsAndSuccessClears) {
  auto now = std::chrono::steady_clock::time_point{};
  // The limiter reads time through the injected lambda, which captures now by reference, so the
  // test moves the clock forward instead of sleeping.
  GuessLimiter g([&] { return now; });
  for (int i = 0; i < 4; ++i) g.Failure("k");
  EXPECT_TRUE(g.Check("k"));
  g.Failure("k");  // fifth: 30 s
  EXPECT_FALSE(g.Check("k"));
  now += std::chrono::seconds(30);
  // Exactly 30 s after the fifth failure the wait is over.
  EXPECT_TRUE(g.Check("k"));
  g.Failure("k");  // sixth: 60 s
  now += std::chrono::seconds(59);
  // 59 s into the 60 s wait, one second remains, and the message reports it.
  EXPECT_EQ(g.Check("k").error().message(), "too many failed attempts; please try again in 1s");
  // With 26 failures in all the delay has reached its ceiling, so one hour later the key is usable
  // again.
  for (int i = 0; i < 20; ++i) g.Failure("k");
  now += std::chrono::seconds(3600);  // capped at an hour
  EXPECT_TRUE(g.Check("k"));
  g.Success("k");
  // Success resets the failure count to zero rather than only admitting the next try.
  EXPECT_EQ(g.Failures("k"), 0);
  // Keys are counted independently; an unseen key passes.
  EXPECT_TRUE(g.Check("other"));
}

TEST_F(UserTest, TokenAuthentication) {
  auto dave = NewUser("dave");
  // The cookie starts with the uid between "HQAT:" and "|"; CrackAuthString splits it back into
  // the uid and a 32-character token.
  auto cookie = dave->NewAuthToken(ctx_);
  ASSERT_TRUE(cookie);
  EXPECT_TRUE(cookie->starts_with("HQAT:" + std::to_string(dave->Uid()) + "|"));
  auto [uid, token] = *CrackAuthString(*cookie);
  EXPECT_EQ(uid, dave->Uid());
  EXPECT_EQ(token.size(), 32u);
  // Only a digest of the token is stored.
  auto stored = One<std::string>("SELECT tokenauth FROM users WHERE username = 'dave'");
  // The stored value is 64 characters regardless of the token, and the raw token does not appear
  // in it.
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.find(token), std::string::npos);

  AuditRows();
  // Clears caches so the token is checked against the database column rather than a cached record.
  ResetUserCachesForTesting();
  auto u = HxAuthenticateUserByToken(ctx_, *cookie, "5.5.5.5");
  ASSERT_TRUE(u) << u.error().What();
  EXPECT_EQ((*u)->Uid(), dave->Uid());

  // A new token invalidates the old cookie.
  auto again = (*u)->NewAuthToken(ctx_);
  ASSERT_TRUE(again);
  auto old = HxAuthenticateUserByToken(ctx_, *cookie, "5.5.5.5");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "token mismatch");
  EXPECT_TRUE(HxAuthenticateUserByToken(ctx_, *again, "5.5.5.5"));
  ASSERT_TRUE((*u)->ClearAuthToken(ctx_));
  // After ClearAuthToken no cookie is accepted, including the newest one.
  EXPECT_FALSE(HxAuthenticateUserByToken(ctx_, *again, "5.5.5.5"));
  auto rows = AuditRows();
  // Four attempts were audited since the drain above: success, the mismatch, success and the
  // refused cleared token, so the mismatch is the second row.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1], "102 " + std::to_string(dave->Uid()) + " 0 5.5.5.5 Token mismatch - - -");

  auto anon = HxGetAnonUser(ctx_);
  // The anonymous account cannot be given a token.
  EXPECT_EQ((*anon)->NewAuthToken(ctx_).error().message(), "cannot generate token for anonymous user");

  const struct {
    std::string value, error;
  } bad[] = {
      {"XQAT:2|abc|1|", "authString not valid, ignored: prefix not valid"},
      {"HQAT", "authString not valid, ignored: prefix not valid"},
      {MakeAuthString(2, "abc").replace(5, 1, "3"), "authString not valid, ignored: checkvalues do not match"},
      {"HQAT:2|abc", "authString not valid, ignored: checkvalues do not match"},
      {"HQAT:x|abc|1|", "authString not valid, ignored: invalid UID field: invalid number \"x\""},
      {"HQAT:2|abc|-1|", "authString not valid, ignored: invalid checkvalue field: invalid number \"-1\""},
      {MakeAuthString(999, "abc"), "uid 999 not found, ignore: no such user"},
  };
  for (const auto& b : bad) {
    auto r = HxAuthenticateUserByToken(ctx_, b.value, "");
    ASSERT_FALSE(r) << b.value;
    // What() appends the wrapped cause after a colon, e.g. the number parse error of the uid
    // field.
    EXPECT_EQ(r.error().What(), b.error) << b.value;
  }
}

TEST_F(UserTest, NewAccountsAndConfirmation) {
  auto u = NewUser("Blue_Heron");
  // Differs from the existing name only in case and is still a duplicate, since names compare
  // without case.
  auto dup = HxCreateNewUser(ctx_, "blue_heron", "pw", "", std::nullopt, "");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(kErrUserExists));
  EXPECT_EQ(dup.error().message(), "that user name already exists. Please try again");

  // New accounts start at level 500 with the e-mail not yet verified.
  EXPECT_EQ(u->BaseLevel(), 500);
  EXPECT_FALSE(u->VerifyEMail());
  // Creation also sets up three sideboxes (the third at sequence 300), a hotlist holding
  // conference 2 and an empty flags property at index 0.
  auto boxes = HxGetSideboxes(ctx_, u->Uid());
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->size(), 3u);
  EXPECT_EQ((*boxes)[2].Sequence, 300);
  auto hot = HxGetConferenceHotlist(ctx_, u->Uid());
  ASSERT_TRUE(hot);
  ASSERT_EQ(hot->size(), 1u);
  EXPECT_EQ((*hot)[0].ConfId, 2);
  EXPECT_EQ(One<std::string>("SELECT data FROM propuser WHERE ndx = 0 AND uid = " + std::to_string(u->Uid())), "");
  // Joined to the open community (join level 500) at the member level, locked like the anonymous account.
  auto coffee = HxGetCommunity(ctx_, 2);
  auto m = (*coffee)->Membership(ctx_, *u);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->member);
  EXPECT_TRUE(m->locked);
  EXPECT_EQ(m->level, 6500);
  // Creation writes one audit row with the IP that NewUser passed.
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{"103 " + std::to_string(u->Uid()) + " 0 10.0.0.9 - - - -"}));

  std::int32_t number = u->EmailConfNum();
  EXPECT_GE(number, 1000000);
  // Picks a number certain to differ from the real one: its neighbour below, or 1000001 when the
  // real one is the minimum 1000000.
  auto wrong = u->ConfirmEMailAddress(ctx_, number == 1000000 ? 1000001 : number - 1, "1.1.1.1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "confirmation number is incorrect. Please try again");
  // A wrong number leaves the level at 500.
  EXPECT_EQ(u->BaseLevel(), 500);
  ASSERT_TRUE(u->ConfirmEMailAddress(ctx_, number, "1.1.1.1"));
  // The right number raises the level from 500 to 1000 and marks the e-mail verified.
  EXPECT_EQ(u->BaseLevel(), 1000);
  EXPECT_TRUE(u->VerifyEMail());
  ASSERT_TRUE(u->ConfirmEMailAddress(ctx_, 42, "1.1.1.1"));  // already confirmed: no change
  std::string uid = std::to_string(u->Uid());
  // Only the failed and the successful confirmation are audited; the repeat leaves no row.
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{"105 " + uid + " 0 1.1.1.1 Invalid confirmation number - - -",
                                                   "104 " + uid + " 0 1.1.1.1 - - - -"}));
  // The new level is written to the database, not only to the cached object.
  EXPECT_EQ(One<int>("SELECT base_lvl FROM users WHERE uid = " + uid), 1000);
}

TEST_F(UserTest, AdministratorChangesAreAudited) {
  auto u = NewUser("erin");
  std::string uid = std::to_string(u->Uid());
  AuditRows();

  // Security levels: nobody moves to or from the global administrator level.
  auto admin = *HxGetUser(ctx_, kAdmin);
  // The Administrator's level is 64999, as checked in the first test, so lowering it is refused
  // just as raising erin to it is.
  EXPECT_EQ(admin->SetSecurityData(ctx_, 63000, false, true, kAdmin, "").error().message(),
            "cannot change levels to or from global system administrator");
  EXPECT_EQ(u->SetSecurityData(ctx_, 64999, false, false, kAdmin, "").error().message(),
            "cannot change levels to or from global system administrator");
  // Keeping the same level is allowed, so the Administrator's lockout flag can still change.
  EXPECT_TRUE(admin->SetSecurityData(ctx_, 64999, true, true, kAdmin, ""));
  EXPECT_TRUE(admin->Lockout());
  // Unlocks the Administrator again so the account stays usable for the tests that follow.
  EXPECT_TRUE(admin->SetSecurityData(ctx_, 64999, false, true, kAdmin, ""));
  AuditRows();

  // One call that changes level, lockout and verification writes three rows, each naming acting
  // uid 2, the given IP and the target uid.
  ASSERT_TRUE(u->SetSecurityData(ctx_, 1100, true, true, kAdmin, "9.9.9.9"));
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{"112 2 0 9.9.9.9 uid=" + uid + " level=1100 - -",
                                                   "113 2 0 9.9.9.9 uid=" + uid + " locked - -",
                                                   "111 2 0 9.9.9.9 uid=" + uid + " field=verify_email - -"}));
  EXPECT_EQ(One<int>("SELECT lockout FROM users WHERE uid = " + uid), 1);

  auto dob = mysql::MakeTime(1990, 5, 17);
  ASSERT_TRUE(u->SetProfileData(ctx_, "hint", dob, std::string("about me"), kAdmin, ""));
  EXPECT_EQ(AuditRows().size(), 2u);  // description and date of birth changed
  ASSERT_TRUE(u->SetProfileData(ctx_, "hint", mysql::MakeTime(1990, 5, 17, 13, 5), std::string("about me"), kAdmin, ""));
  EXPECT_TRUE(AuditRows().empty());  // same day, same text
  ASSERT_TRUE(u->SetProfileData(ctx_, "hint", mysql::MakeTime(1991, 5, 17), std::string("about me"), kAdmin, ""));
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{"111 2 0 - uid=" + uid + " field=dob - -"}));
  ASSERT_TRUE(u->SetProfileData(ctx_, "hint", std::nullopt, std::nullopt, u->Uid(), ""));
  EXPECT_TRUE(AuditRows().empty());  // the user's own change

  ASSERT_TRUE(u->SetUsername(ctx_, "erin2", kAdmin, "::1"));
  EXPECT_EQ(u->Username(), "erin2");
  // Renaming to an existing name in other case fails with kErrUserExists.
  EXPECT_TRUE(u->SetUsername(ctx_, "ADMINISTRATOR", kAdmin, "").error().Is(kErrUserExists));
  EXPECT_EQ(u->Username(), "erin2");  // unchanged after a failed write
  // The user's own password change is audited under the user's uid, while the Administrator's
  // change is audited under uid 2 with the target uid.
  ASSERT_TRUE(u->ChangePassword(ctx_, "n3w", u->Uid(), ""));
  ASSERT_TRUE(u->ChangePassword(ctx_, "n3w2", kAdmin, ""));
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{"114 2 0 ::1 uid=" + uid + " newname=erin2 - -",
                                                   "108 " + uid + " 0 - via password change request - - -",
                                                   "110 2 0 - uid=" + uid + " - - -"}));
  // Clears the lockout set earlier; without this the log-in below would be refused.
  ASSERT_TRUE(u->SetSecurityData(ctx_, 1100, false, true, kAdmin, ""));
  // The Administrator's later password change is the one in force.
  EXPECT_TRUE(HxAuthenticateUser(ctx_, "erin2", "n3w2", ""));
}

TEST_F(UserTest, FlagsPrefsAndProperties) {
  auto u = NewUser("frank");
  auto flags = u->Flags(ctx_);
  ASSERT_TRUE(flags);
  // A new account starts with the flag clear.
  EXPECT_FALSE(u->FlagValue(ctx_, kUserFlagNoMassMail));
  flags->Set(kUserFlagNoMassMail, true);
  ASSERT_TRUE(u->SaveFlags(ctx_, *flags));
  EXPECT_TRUE(u->FlagValue(ctx_, kUserFlagNoMassMail));
  // Saving writes the encoded flags back to property index 0, which was empty after creation.
  EXPECT_EQ(One<std::string>("SELECT data FROM propuser WHERE ndx = 0 AND uid = " + std::to_string(u->Uid())), "C");
  // Reading a flag index the account never set yields false instead of an error.
  EXPECT_FALSE(u->FlagValue(ctx_, 200));

  // Removing the Administrator's property rows makes Flags() fail with a message naming the uid.
  ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM propuser WHERE uid = ?", kAdmin));
  ResetUserCachesForTesting();
  auto admin = *HxGetUser(ctx_, kAdmin);
  EXPECT_EQ(admin->Flags(ctx_).error().message(), "missing flags for user 2");

  // An unset property reads as an empty optional, not an error.
  EXPECT_EQ(*HxGetUserProperty(ctx_, u->Uid(), 7), std::nullopt);
  ASSERT_TRUE(HxSetUserProperty(ctx_, u->Uid(), 7, std::string("seven")));
  // A second write to the same index replaces the value.
  ASSERT_TRUE(HxSetUserProperty(ctx_, u->Uid(), 7, std::string("SEVEN")));
  EXPECT_EQ(*HxGetUserProperty(ctx_, u->Uid(), 7), "SEVEN");

  auto prefs = u->Prefs(ctx_);
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->TimeZoneID, "UTC");
  EXPECT_EQ(prefs->ReadLocale(), "en-US");
  EXPECT_EQ(prefs->LocationISO8601Offset(), "Z");
  auto p = prefs->Clone();
  // WriteLocale takes a hyphenated tag and stores the underscore form in LocaleID, while
  // LanguageTag gives the hyphenated form back.
  p.WriteLocale("de-DE");
  p.TimeZoneID = "Asia/Kolkata";
  EXPECT_EQ(p.LocaleID, "de_DE");
  EXPECT_EQ(p.LocationISO8601Offset(), "+05:30");
  EXPECT_EQ(p.LanguageTag(), "de-DE");
  AuditRows();
  // Clone() gave an independent copy, so the user's preferences change only when that copy is
  // saved.
  ASSERT_TRUE(p.Save(ctx_, u.get(), kAdmin, ""));
  EXPECT_EQ(u->Prefs(ctx_)->TimeZoneID, "Asia/Kolkata");
  std::string uid = std::to_string(u->Uid());
  // Each changed field writes its own row.
  EXPECT_EQ(AuditRows(), (std::vector<std::string>{"111 2 0 - uid=" + uid + " field=localeid - -",
                                                   "111 2 0 - uid=" + uid + " field=tzid - -"}));
  UserPrefs other{999, "UTC", "en_US"};
  // Preferences built for uid 999 cannot be saved to another user.
  EXPECT_EQ(other.Save(ctx_, u.get(), kAdmin, "").error().message(), "internal mismatch of IDs");
}

TEST(UserNamesTest, ValidIDs) {
  // Letters, digits and the punctuation shown are allowed, and a single character is enough.
  for (const char* ok : {"john_doe-2", "O'Brien", "a~b*c$d", "Z"}) EXPECT_TRUE(HxIsValidHexmoorID(ok)) << ok;
  // The empty name, spaces, non-ASCII bytes, slash, dot and @ are refused.
  for (const char* bad : {"", "john doe", "j\xC3\xB6rg", "a/b", "a.b", "a@b"}) EXPECT_FALSE(HxIsValidHexmoorID(bad)) << bad;
}

TEST(PasswordChangeRequestTest, OneRequestPerUser) {
  auto first = HxNewPasswordChangeRequest(77, "gina", "g@example.com");
  // Both requests are for uid 77, so the second replaces the first.
  auto second = HxNewPasswordChangeRequest(77, "gina", "g@example.com");
  EXPECT_GE(second.Authentication, 1000000);
  EXPECT_LE(second.Authentication, 9999999);
  // The random numbers may coincide, so the first is tried only when they differ.
  if (first.Authentication != second.Authentication) {
    EXPECT_FALSE(HxUsePasswordChangeRequest(77, first.Authentication));
  }
  auto used = HxUsePasswordChangeRequest(77, second.Authentication);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->Username, "gina");
  EXPECT_FALSE(HxUsePasswordChangeRequest(77, second.Authentication));  // used up
}

}  // namespace
}  // namespace hx
