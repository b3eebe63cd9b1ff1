// User accounts: the User record and its cache, lookup by identifier and by
// name, password and login-cookie authentication, e-mail confirmation, the
// changes users and administrators make, flags, preferences and numbered
// properties, password-change requests and the rule for valid user names.
//
// One User object per identifier lives in a two-queue cache and is shared by
// every request. Its fields are read through accessors that take the
// record's shared lock; every change takes the write lock and is made only
// after the database write (or commit) succeeded, so a failed write leaves
// the record as it was. All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "database/security.h"
#include "platform/mysql/client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/option_set.h"

namespace hx {

class ContactInfo;
class User;

inline constexpr ErrorTag kErrNoUser{"no such user"};
inline constexpr ErrorTag kErrUserExists{"that user name already exists. Please try again"};
Error ErrNoUser();
Error ErrUserExists();

// Bits of the user flags (property 0).
inline constexpr int kUserFlagPicInPost = 0;
inline constexpr int kUserFlagNoPhoto = 1;
inline constexpr int kUserFlagNoMassMail = 2;

// The columns of a users row.
struct UserData {
  std::int32_t Uid = 0;
  std::string Username;
  std::string Passhash;                 // PHC string, legacy SHA-1 hex, or empty (no password)
  std::optional<std::string> Tokenauth;  // SHA-256 hex of the login token
  std::int32_t ContactID = -1;
  bool IsAnon = false;
  bool VerifyEMail = false;
  bool Lockout = false;
  std::int16_t AccessTries = 0;
  std::int32_t EmailConfNum = 0;
  SecurityLevel BaseLevel = 0;
  mysql::Time Created{};
  std::optional<mysql::Time> LastAccess;
  std::string PassReminder;
  std::optional<std::string> Description;
  std::optional<mysql::Time> DOB;
};

struct UserPrefs {
  std::int32_t Uid = 0;
  std::string TimeZoneID = "UTC";
  std::string LocaleID = "en_US";

  // Stores locale and time zone; `user` (may be null) takes the new values.
  // An administrator's change (setter != Uid) is audited per field.
  Result<void> Save(const Context& ctx, User* user, std::int32_t setter, std::string_view ip) const;
  UserPrefs Clone() const { return *this; }
  std::string ReadLocale() const;           // "en-US"
  void WriteLocale(std::string_view tag);   // stores "en_US"
  // The locale as a language tag, or none (logged) when it does not parse.
  std::optional<std::string> LanguageTag() const;
  // The zone's present offset: "Z", or "+05:30", "-07:00".
  std::string LocationISO8601Offset() const;
  // Offset of the zone from UTC now, in minutes (server zone when unknown, logged).
  int LocationOffsetMinutes() const;
};

class User {
 public:
  explicit User(UserData d) : uid_(d.Uid), is_anon_(d.IsAnon), d_(std::move(d)) {}

  std::int32_t Uid() const { return uid_; }
  bool IsAnon() const { return is_anon_; }
  // A copy of every column, taken under the record's lock.
  UserData Data() const;
  std::string Username() const;
  SecurityLevel BaseLevel() const;
  bool Lockout() const;
  bool VerifyEMail() const;
  std::int32_t ContactID() const;
  std::int32_t EmailConfNum() const;
  std::optional<mysql::Time> LastAccess() const;

  // The user's contact record, or nullptr when there is none.
  Result<std::shared_ptr<hx::ContactInfo>> ContactInfo(const Context& ctx) const;

  // A new login token (replacing any earlier one) and the cookie value
  // "HQAT:uid|token|check|". Only the token's SHA-256 digest is stored.
  Result<std::string> NewAuthToken(const Context& ctx);
  // Forgets the stored token (log-out).
  Result<void> ClearAuthToken(const Context& ctx);

  Result<void> SetContactID(const Context& ctx, std::int32_t cid);
  Result<void> NewEmailConfirmationNumber(const Context& ctx);
  Result<void> ConfirmEMailAddress(const Context& ctx, std::int32_t number, std::string_view ip);
  Result<void> ChangePassword(const Context& ctx, std::string_view password, std::int32_t changer,
                              std::string_view ip);
  Result<void> SetHashedPassword(const Context& ctx, std::string_view hash);
  Result<void> SetUsername(const Context& ctx, std::string_view name, std::int32_t setter, std::string_view ip);
  Result<void> SetProfileData(const Context& ctx, std::string_view reminder, std::optional<mysql::Time> dob,
                              std::optional<std::string> description, std::int32_t setter, std::string_view ip);
  Result<void> SetSecurityData(const Context& ctx, SecurityLevel base_level, bool lockout, bool verify_email,
                               std::int32_t setter, std::string_view ip);

  Result<OptionSet> Flags(const Context& ctx);
  Result<void> SaveFlags(const Context& ctx, const OptionSet& flags);
  bool FlagValue(const Context& ctx, int bit);
  Result<UserPrefs> Prefs(const Context& ctx);

 private:
  friend struct UserAccess;
  const std::int32_t uid_;
  const bool is_anon_;
  mutable std::shared_mutex mu_;
  UserData d_;
  std::optional<OptionSet> flags_;
  std::optional<UserPrefs> prefs_;
};

using UserPtr = std::shared_ptr<User>;

Result<UserPtr> HxGetUser(const Context& ctx, std::int32_t uid);
Result<UserPtr> HxGetUserTx(const Context& ctx, mysql::Tx& tx, std::int32_t uid);
// Always reads the row (names are not cached); prefers the cached object.
Result<UserPtr> HxGetUserByName(const Context& ctx, std::string_view name, mysql::Tx* tx = nullptr);
Result<UserPtr> HxGetAnonUser(const Context& ctx);

Result<UserPtr> HxAuthenticateUser(const Context& ctx, std::string_view name, std::string_view password,
                                   std::string_view remote_ip);
Result<UserPtr> HxAuthenticateUserByToken(const Context& ctx, std::string_view auth_string,
                                          std::string_view remote_ip);

// A new unconfirmed account made from the anonymous account's template.
Result<UserPtr> HxCreateNewUser(const Context& ctx, std::string_view username, std::string_view password,
                                std::string_view reminder, std::optional<mysql::Time> dob,
                                std::string_view remote_ip);

// Numbered properties (propuser); a missing row is no property and no error.
Result<std::optional<std::string>> HxGetUserProperty(const Context& ctx, std::int32_t uid, std::int32_t ndx);
Result<void> HxSetUserProperty(const Context& ctx, std::int32_t uid, std::int32_t ndx,
                               std::optional<std::string> value);

Result<bool> HxIsEmailAddressBanned(const Context& ctx, std::string_view address);
bool HxIsValidHexmoorID(std::string_view text);

// The login-cookie value and its decoding (errors as the token login reports them).
std::string MakeAuthString(std::int32_t uid, std::string_view token);
Result<std::pair<std::int32_t, std::string>> CrackAuthString(std::string_view auth);

struct PasswordChangeRequest {
  std::int32_t Uid = 0;
  std::string Username;
  std::string Email;
  std::int32_t Authentication = 0;
  std::chrono::system_clock::time_point Expires;
};
// Files a new request for the user (replacing any earlier one), valid one hour.
PasswordChangeRequest HxNewPasswordChangeRequest(std::int32_t uid, std::string_view username,
                                                 std::string_view email);
// Takes the user's request when `auth` matches and it has not expired; wrong
// numbers count towards the guessing limit.
Result<PasswordChangeRequest> HxUsePasswordChangeRequest(std::int32_t uid, std::int32_t auth);

// Cache management (start-up and tests).
Result<void> SetupUserCaches(long long users, long long props);
void ResetUserCachesForTesting();
// Puts a record straight into the user cache (benchmarks and tests without a database).
void CacheUserForTesting(UserPtr user);

}  // namespace hx
