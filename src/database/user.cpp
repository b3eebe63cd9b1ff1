/*
 * Loads, authenticates, creates and changes user accounts and their properties and preferences.
 * User records are shared through a process-wide cache keyed by uid. Changes to a record write the
 * database first and then update the cached record under its write lock, through Mutate or
 * UserAccess. Log-ins run in a transaction that also records the access time and any password
 * rehash, with failures counted by the guess limiter. A second cache holds user properties by uid
 * and index, and password-change requests live only in memory.
 */
#include "database/user.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "database/audit.h"
#include "database/base.h"
#include "database/community.h"
#include "database/contactinfo.h"
#include "database/guess_limit.h"
#include "database/hotlist.h"
#include "database/password.h"
#include "database/sidebox.h"
#include "logging.h"
#include "platform/cache/lru_cache.h"
#include "platform/cache/two_queue_cache.h"
#include "util/random.h"
#include "util/strings.h"

namespace hx {

Error ErrNoUser() { return Error(kErrNoUser, std::string(kErrNoUser.name)); }
Error ErrUserExists() { return Error(kErrUserExists, std::string(kErrUserExists.name)); }

// Private access for the functions of this unit that update a shared record.
struct UserAccess {
  // Gives the functions of this unit write access to a record's lock, data and cached preferences.
  static std::unique_lock<std::shared_mutex> Lock(User& u) { return std::unique_lock(u.mu_); }
  static UserData& D(User& u) { return u.d_; }
  static std::optional<UserPrefs>& Prefs(User& u) { return u.prefs_; }
};

namespace {

using UserCache = TwoQueueCache<std::int32_t, UserPtr>;
using PropCache = LruCache<std::uint64_t, std::optional<std::string>>;

// Guards creation and replacement of the two cache pointers; the caches themselves are used after
// this lock is released.
std::mutex g_caches_mu;
std::unique_ptr<UserCache> g_users;
std::unique_ptr<PropCache> g_props;
// Uid of the anonymous account once it has been looked up; 0 means not yet known.
std::atomic<std::int32_t> g_anon_uid{0};

// Creates the cache on first use with room for 100 entries, unless SetupUserCaches installed one
// earlier.
UserCache& Users() {
  std::lock_guard lock(g_caches_mu);
  if (!g_users) g_users = std::make_unique<UserCache>(100);
  return *g_users;
}
PropCache& Props() {
  std::lock_guard lock(g_caches_mu);
  if (!g_props) g_props = std::make_unique<PropCache>(100);
  return *g_props;
}
// Puts uid in the high 32 bits and ndx in the low 32, casting through uint32 so negative values do
// not sign-extend. Example: uid 5 and ndx 0 give 5 << 32 = 21474836480.
std::uint64_t PropKey(std::int32_t uid, std::int32_t ndx) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(uid)) << 32) | static_cast<std::uint32_t>(ndx);
}

// Returns the current time cut down to whole seconds; FinishLogin writes this same value and
// caches it.
mysql::Time NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Reads columns by name, so it fits any SELECT * on users. A NULL contactid becomes -1, which
// ContactInfo treats as no contact, and NULL flags become false.
UserData FromRow(const mysql::Row& r) {
  UserData d;
  d.Uid = r.Get<std::int32_t>("uid");
  d.Username = r.Get<std::string>("username");
  d.Passhash = r.Get<std::string>("passhash");
  d.Tokenauth = r.Get<std::optional<std::string>>("tokenauth");
  d.ContactID = r.Get<std::optional<std::int32_t>>("contactid").value_or(-1);
  d.IsAnon = r.Get<std::optional<bool>>("is_anon").value_or(false);
  d.VerifyEMail = r.Get<std::optional<bool>>("verify_email").value_or(false);
  d.Lockout = r.Get<std::optional<bool>>("lockout").value_or(false);
  d.AccessTries = r.Get<std::optional<std::int16_t>>("access_tries").value_or(0);
  d.EmailConfNum = r.Get<std::optional<std::int32_t>>("email_confnum").value_or(0);
  d.BaseLevel = r.Get<SecurityLevel>("base_lvl");
  d.Created = r.Get<mysql::Time>("created");
  d.LastAccess = r.Get<std::optional<mysql::Time>>("lastaccess");
  d.PassReminder = r.Get<std::optional<std::string>>("passreminder").value_or("");
  d.Description = r.Get<std::optional<std::string>>("description");
  d.DOB = r.Get<std::optional<mysql::Time>>("dob");
  return d;
}

// `exec` yields the executor only on a cache miss, so a hit never touches the pool.
template <class GetExec>
Result<UserPtr> LoadUser(const Context& ctx, GetExec exec, std::int32_t uid) {
  // A cache hit returns the record without calling `exec`. On a miss, a missing row becomes
  // ErrNoUser and other errors pass through.
  return Users().GetOrLoad(uid, [&]() -> Result<UserPtr> {
    auto row = exec().QueryRow(ctx, "SELECT * from users WHERE uid = ?", uid);
    if (!row) {
      if (row.error().Is(mysql::kErrNoRows)) return std::unexpected(ErrNoUser());
      return std::unexpected(row.error());
    }
    return std::make_shared<User>(FromRow(*row));
  });
}

// Returns the lowercase hex of the SHA-256 digest, 64 characters; only this digest of an auth
// token is stored.
std::string Sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return fmt::format("{:02x}", fmt::join(d, ""));
}

// Unequal lengths return false at once. Equal lengths are compared with CRYPTO_memcmp, whose
// running time does not depend on where the bytes differ.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// zlib CRC-32 starting from 0, used as the check value of the auth string.
std::uint32_t Crc32(std::string_view s) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Accepts only a string that is entirely one number. Empty input, "12x", or "-1" for an unsigned
// type all fail with the same message.
template <class T>
Result<T> ParseNumber(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return Fail("invalid number \"{}\"", s);
  return v;
}

// Changes of a shared record: apply `fn` under the write lock.
template <class F>
void Mutate(User& u, F&& fn) {
  // Holds the write lock for the whole of `fn`, so the shared-lock accessors never see a
  // half-applied change.
  auto lock = UserAccess::Lock(u);
  fn(UserAccess::D(u));
}

}  // namespace

// --- caches ------------------------------------------------------------------

Result<void> SetupUserCaches(long long users, long long props) {
  // Both caches are built before either is installed, so a failure leaves the current pair in
  // place.
  auto u = UserCache::New(users);
  if (!u) return std::unexpected(u.error());
  auto p = PropCache::New(props);
  if (!p) return std::unexpected(p.error());
  std::lock_guard lock(g_caches_mu);
  g_users = std::move(*u);
  g_props = std::move(*p);
  return {};
}

void CacheUserForTesting(UserPtr user) {
  // The uid is read before the pointer is moved into the cache.
  std::int32_t uid = user->Uid();
  Users().Put(uid, std::move(user));
}

void ResetUserCachesForTesting() {
  Users().Clear();
  Props().Clear();
  // Forgetting the anonymous uid makes the next HxGetAnonUser query again.
  g_anon_uid = 0;
}

// --- record accessors ----------------------------------------------------------

UserData User::Data() const {
  // Returns a copy taken under the shared lock; the single-field accessors below do the same.
  std::shared_lock lock(mu_);
  return d_;
}
std::string User::Username() const {
  std::shared_lock lock(mu_);
  return d_.Username;
}
SecurityLevel User::BaseLevel() const {
  std::shared_lock lock(mu_);
  return d_.BaseLevel;
}
bool User::Lockout() const {
  std::shared_lock lock(mu_);
  return d_.Lockout;
}
bool User::VerifyEMail() const {
  std::shared_lock lock(mu_);
  return d_.VerifyEMail;
}
std::int32_t User::ContactID() const {
  std::shared_lock lock(mu_);
  return d_.ContactID;
}
std::int32_t User::EmailConfNum() const {
  std::shared_lock lock(mu_);
  return d_.EmailConfNum;
}
std::optional<mysql::Time> User::LastAccess() const {
  std::shared_lock lock(mu_);
  return d_.LastAccess;
}

Result<std::shared_ptr<ContactInfo>> User::ContactInfo(const Context& ctx) const {
  std::int32_t cid = ContactID();
  // A negative contact id, stored as NULL, gives success with an empty pointer instead of an
  // error.
  if (cid < 0) return std::shared_ptr<hx::ContactInfo>();
  return HxGetContactInfo(ctx, cid);
}

// --- lookup --------------------------------------------------------------------

Result<UserPtr> HxGetUser(const Context& ctx, std::int32_t uid) {
  return LoadUser(ctx, []() -> auto& { return hxdb(); }, uid);
}

// On a miss the query goes through the transaction, but the loaded record enters the process-wide
// cache like any other.
Result<UserPtr> HxGetUserTx(const Context& ctx, mysql::Tx& tx, std::int32_t uid) {
  return LoadUser(ctx, [&]() -> mysql::Tx& { return tx; }, uid);
}

// Always queries by name, because the cache is keyed only by uid. The row is then offered to the
// cache with PutIfAbsent, and that call's result is returned.
Result<UserPtr> HxGetUserByName(const Context& ctx, std::string_view name, mysql::Tx* tx) {
  constexpr const char* kSql = "SELECT * FROM users WHERE username = ?";
  auto row = tx ? tx->QueryRow(ctx, kSql, name) : hxdb().QueryRow(ctx, kSql, name);
  if (!row) {
    if (row.error().Is(mysql::kErrNoRows)) return std::unexpected(ErrNoUser());
    return std::unexpected(row.error());
  }
  UserData d = FromRow(*row);
  std::int32_t uid = d.Uid;
  return Users().PutIfAbsent(uid, std::make_shared<User>(std::move(d)));
}

Result<UserPtr> HxGetAnonUser(const Context& ctx) {
  // The uid is looked up once per process; concurrent first calls may each run the query before it
  // is stored.
  std::int32_t uid = g_anon_uid.load();
  if (uid == 0) {
    auto row = hxdb().QueryRow(ctx, "SELECT uid FROM users WHERE is_anon = 1");
    if (!row) return std::unexpected(row.error());
    uid = row->Get<std::int32_t>(0);
    g_anon_uid = uid;
  }
  return HxGetUser(ctx, uid);
}

// --- login-cookie value --------------------------------------------------------

std::string MakeAuthString(std::int32_t uid, std::string_view token) {
  // The check is the CRC-32 of the token XORed with the uid, and the string ends in '|'. Uid 7
  // with token T gives "HQAT:7|T|c|", where c = crc32(T) ^ 7.
  std::uint32_t check = Crc32(token) ^ static_cast<std::uint32_t>(uid);
  return fmt::format("HQAT:{}|{}|{}|", uid, token, check);
}

Result<std::pair<std::int32_t, std::string>> CrackAuthString(std::string_view auth) {
  // Splitting the text after "HQAT:" on '|' yields uid, token and check, plus an empty field from
  // the trailing '|'. Fewer than three fields fail.
  if (auth.size() <= 4 || !auth.starts_with("HQAT:")) return Fail("prefix not valid");
  auto fields = Split(auth.substr(5), '|');
  log::Debug("Decoding authString {}", fields.empty() ? std::string() : fields[0]);
  if (fields.size() < 3) return Fail("checkvalues do not match");
  auto uid = ParseNumber<std::int32_t>(fields[0]);
  if (!uid) return Wrapf(uid.error(), "invalid UID field");
  auto check = ParseNumber<std::uint32_t>(fields[2]);
  if (!check) return Wrapf(check.error(), "invalid checkvalue field");
  // Recomputing the check only catches altered strings; HxAuthenticateUserByToken checks the token
  // itself against the stored digest.
  if ((Crc32(fields[1]) ^ static_cast<std::uint32_t>(*uid)) != *check) return Fail("checkvalues do not match");
  return std::make_pair(*uid, fields[1]);
}

Result<std::string> User::NewAuthToken(const Context& ctx) {
  if (is_anon_) return Fail("cannot generate token for anonymous user");
  std::string token = GenerateRandomAuthString();
  // Only the digest is stored and cached. The plain token appears only inside the returned auth
  // string, and a new token replaces any earlier one.
  std::string digest = Sha256Hex(token);
  auto r = hxdb().Exec(ctx, "UPDATE users SET tokenauth = ? WHERE uid = ?", digest, uid_);
  if (!r) return std::unexpected(r.error());
  Mutate(*this, [&](UserData& d) { d.Tokenauth = digest; });
  return MakeAuthString(uid_, token);
}

Result<void> User::ClearAuthToken(const Context& ctx) {
  // Clearing the stored digest makes every earlier auth string fail in HxAuthenticateUserByToken.
  auto r = hxdb().Exec(ctx, "UPDATE users SET tokenauth = NULL WHERE uid = ?", uid_);
  if (!r) return std::unexpected(r.error());
  Mutate(*this, [&](UserData& d) { d.Tokenauth.reset(); });
  return {};
}

// --- authentication --------------------------------------------------------------

namespace {

// The checks both log-ins share once the user is known: the anonymous
// account and locked accounts cannot log in.
Result<void> CheckLoginAllowed(const User& u, std::string_view ip) {
  // Both refusals are audited with the user's uid before returning.
  if (u.IsAnon()) {
    log::Err("...user is the Anonymous Honyak, can't explicitly log in");
    Audit(audit::kLoginFailure, u.Uid(), 0, ip, {"Anonymous user"});
    return Fail("this account cannot be explicitly logged into; please try again");
  }
  if (u.Lockout()) {
    log::Err("...user is locked out by the admin");
    Audit(audit::kLoginFailure, u.Uid(), 0, ip, {"Account locked out"});
    return Fail("this account has been administratively locked; please contact the system administrator for "
                "assistance");
  }
  return {};
}

// Sets the last-access time inside the transaction (a failure is ignored),
// commits, and only then changes the shared record.
Result<void> FinishLogin(const Context& ctx, mysql::Tx& tx, User& u, std::optional<std::string> new_hash,
                         std::string_view ip) {
  log::Debug("...authenticated");
  auto now = NowSeconds();
  // A failed lastaccess update is only remembered in `touched`, so the cached LastAccess stays as
  // it was.
  bool touched = tx.Exec(ctx, "UPDATE users SET lastaccess = ? WHERE uid = ?", now, u.Uid()).has_value();
  if (new_hash) {
    // A failed hash upgrade is logged and dropped; the log-in still succeeds with the old hash.
    if (auto r = tx.Exec(ctx, "UPDATE users SET passhash = ? WHERE uid = ?", *new_hash, u.Uid()); !r) {
      log::Warn("password hash upgrade for uid {} failed: {}", u.Uid(), r.error());
      new_hash.reset();
    }
  }
  // The cached record changes only after the commit, so a failed commit leaves it matching the
  // database.
  if (auto r = tx.Commit(); !r) return r;
  Mutate(u, [&](UserData& d) {
    if (touched) d.LastAccess = now;
    if (new_hash) d.Passhash = *new_hash;
  });
  Audit(audit::kLoginOK, u.Uid(), 0, ip);
  return {};
}

}  // namespace

Result<UserPtr> HxAuthenticateUser(const Context& ctx, std::string_view name, std::string_view password,
                                   std::string_view remote_ip) {
  log::Debug("HxAuthenticateUser() authenticating user {}...", name);
  // The lookup and the final updates share this transaction; every early return leaves it
  // uncommitted.
  auto tx = hxdb().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto u = HxGetUserByName(ctx, name, &*tx);
  if (!u) {
    log::Err("...user not found");
    // An unknown name is audited with uid 0, and the name is recorded in the entry.
    Audit(audit::kLoginFailure, 0, 0, remote_ip, {fmt::format("Bad username: {}", name)});
    return Fail("the user account you have specified does not exist; please try again");
  }
  User& user = **u;
  if (auto r = CheckLoginAllowed(user, remote_ip); !r) return std::unexpected(r.error());

  const std::string guess_key = fmt::format("login:{}", user.Uid());
  // The limiter is checked before the password, so a blocked account is refused even when the
  // password is right.
  if (auto r = Guesses().Check(guess_key); !r) {
    log::Warn("...too many failed log-ins");
    Audit(audit::kLoginFailure, user.Uid(), 0, remote_ip, {"Too many failures"});
    return std::unexpected(r.error());
  }
  std::string stored = user.Data().Passhash;
  if (!CheckPassword(stored, password)) {
    log::Warn("...invalid password");
    // A wrong password counts against the limiter; Success below reports a good log-in to it.
    Guesses().Failure(guess_key);
    Audit(audit::kLoginFailure, user.Uid(), 0, remote_ip, {"Bad password"});
    return Fail("the password you have specified is incorrect; please try again");
  }
  Guesses().Success(guess_key);

  // A legacy hash is replaced by a current one at the first good log-in.
  std::optional<std::string> new_hash;
  // If hashing fails, new_hash stays empty and the stored hash is kept.
  if (PasswordNeedsRehash(stored)) {
    if (auto h = HashPassword(password)) new_hash = *h;
  }
  if (auto r = FinishLogin(ctx, *tx, user, std::move(new_hash), remote_ip); !r) return std::unexpected(r.error());
  return *u;
}

Result<UserPtr> HxAuthenticateUserByToken(const Context& ctx, std::string_view auth_string,
                                          std::string_view remote_ip) {
  auto tx = hxdb().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // The string is validated before any user lookup, so a malformed value never queries users.
  auto cracked = CrackAuthString(auth_string);
  if (!cracked) return Wrapf(cracked.error(), "authString not valid, ignored");
  auto [uid, token] = *cracked;

  auto u = HxGetUserTx(ctx, *tx, uid);
  if (!u) {
    log::Err("...user not found");
    Audit(audit::kLoginFailure, 0, 0, remote_ip, {fmt::format("Bad uid: {}", uid)});
    return Wrapf(u.error(), "uid {} not found, ignore", uid);
  }
  log::Debug("HxAuthenicateUserByToken() authenticating user {}...", uid);
  User& user = **u;
  if (auto r = CheckLoginAllowed(user, remote_ip); !r) return std::unexpected(r.error());

  // An account without a stored digest, whether never issued or cleared, fails like a wrong token.
  auto stored = user.Data().Tokenauth;
  if (!stored || !SameSecret(*stored, Sha256Hex(token))) {
    log::Err("...token mismatch");
    Audit(audit::kLoginFailure, uid, 0, remote_ip, {"Token mismatch"});
    return Fail("token mismatch");
  }
  // No rehash on this path, because the password is not known here.
  if (auto r = FinishLogin(ctx, *tx, user, std::nullopt, remote_ip); !r) return std::unexpected(r.error());
  return *u;
}

// --- account creation and confirmation ---------------------------------------------

Result<UserPtr> HxCreateNewUser(const Context& ctx, std::string_view username, std::string_view password,
                                std::string_view reminder, std::optional<mysql::Time> dob,
                                std::string_view remote_ip) {
  // The anonymous account serves as the template: its properties and sideboxes are copied to the
  // new user below, and its hotlist after the commit.
  auto anon = HxGetAnonUser(ctx);
  if (!anon) return std::unexpected(anon.error());
  std::int32_t anon_uid = (*anon)->Uid();

  auto tx = hxdb().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto taken = tx->Query(ctx, "SELECT uid FROM users WHERE username = ?", username);
  if (!taken) return std::unexpected(taken.error());
  // The name check runs inside the transaction. A duplicate-key error (MySQL errno 1062) on insert
  // maps to the same ErrUserExists for a name taken in between.
  if (!taken->empty()) {
    log::Warn("username \"{}\" already exists", username);
    return std::unexpected(ErrUserExists());
  }
  std::int32_t confnum = GenerateRandomConfirmationNumber();
  log::Debug("generated E-mail confirmation number");
  auto hash = HashPassword(password);
  if (!hash) return std::unexpected(hash.error());

  auto ins = tx->Exec(ctx,
                      "INSERT INTO users (username, passhash, verify_email, lockout, email_confnum, base_lvl, "
                      "created, lastaccess, passreminder, description, dob) "
                      "VALUES (?, ?, 0, 0, ?, ?, NOW(), NOW(), ?, '', ?)",
                      username, *hash, confnum, DefaultRoleLevel("Global.NewUser"), reminder, dob);
  if (!ins) {
    if (ins.error().mysql_errno() == 1062) return std::unexpected(ErrUserExists());
    return std::unexpected(ins.error());
  }
  // Reads the row back by name to learn the assigned uid and the values the database filled in.
  auto row = tx->QueryRow(ctx, "SELECT * FROM users WHERE username = ?", username);
  if (!row) return std::unexpected(row.error());
  UserData data = FromRow(*row);
  std::int32_t uid = data.Uid;
  log::Debug("...created new user \"{}\" with UID {}", username, uid);

  // Creates the userprefs row that User::Prefs later reads.
  if (auto r = tx->Exec(ctx, "INSERT INTO userprefs (uid) VALUES (?)", uid); !r) return std::unexpected(r.error());
  if (auto r = tx->Exec(ctx, "INSERT INTO propuser (uid, ndx, data) SELECT ?, ndx, data FROM propuser WHERE uid = ?",
                        uid, anon_uid);
      !r)
    return std::unexpected(r.error());
  if (auto r = CopySideboxes(ctx, *tx, uid, anon_uid); !r) return std::unexpected(r.error());
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());

  // Cached only once the account exists.
  UserPtr user = Users().PutIfAbsent(uid, std::make_shared<User>(std::move(data)));
  // Community joins and the hotlist copy run after the commit. Their errors are returned, but the
  // account already exists by then.
  if (auto r = HxAutoJoinCommunities(ctx, *user); !r) return std::unexpected(r.error());
  if (auto r = HxCopyConferenceHotlist(ctx, anon_uid, uid); !r) return std::unexpected(r.error());
  Audit(audit::kAccountCreated, uid, 0, remote_ip);
  return user;
}

Result<void> User::ConfirmEMailAddress(const Context& ctx, std::int32_t number, std::string_view ip) {
  log::Debug("ConfirmEMailAddress for UID {}", uid_);
  UserData d = Data();
  // Users already verified or exempt succeed without the number being compared.
  if (d.VerifyEMail || HxTestPermission("Global.NoEmailVerify", d.BaseLevel)) {
    log::Debug("...user has either already confirmed or is exempt");
    return {};
  }
  const std::string guess_key = fmt::format("confirm:{}", uid_);
  if (auto r = Guesses().Check(guess_key); !r) return r;
  if (number != d.EmailConfNum) {
    log::Warn("...confirmation number incorrect");
    Guesses().Failure(guess_key);
    Audit(audit::kVerifyEmailFailure, uid_, 0, ip, {"Invalid confirmation number"});
    return Fail("confirmation number is incorrect. Please try again");
  }
  Guesses().Success(guess_key);
  // A correct number raises the base level to the verified-user role level and reruns the
  // automatic community joins at that level.
  SecurityLevel level = DefaultRoleLevel("Global.AfterVerify");
  auto r = hxdb().Exec(ctx, "UPDATE users SET verify_email = 1, base_lvl = ? WHERE uid = ?", level, uid_);
  if (!r) return std::unexpected(r.error());
  Mutate(*this, [&](UserData& u) {
    u.VerifyEMail = true;
    u.BaseLevel = level;
  });
  if (auto j = HxAutoJoinCommunities(ctx, *this); !j) return j;
  Audit(audit::kVerifyEmailOK, uid_, 0, ip);
  return {};
}

// --- changes -----------------------------------------------------------------------

Result<void> User::SetContactID(const Context& ctx, std::int32_t cid) {
  auto r = hxdb().Exec(ctx, "UPDATE users SET contactid = ? WHERE uid = ?", cid, uid_);
  if (!r) return std::unexpected(r.error());
  Mutate(*this, [&](UserData& d) { d.ContactID = cid; });
  return {};
}

// The new number replaces the old one, so a number sent earlier no longer confirms.
Result<void> User::NewEmailConfirmationNumber(const Context& ctx) {
  std::int32_t n = GenerateRandomConfirmationNumber();
  auto r = hxdb().Exec(ctx, "UPDATE users SET email_confnum = ? WHERE uid = ?", n, uid_);
  if (!r) return std::unexpected(r.error());
  Mutate(*this, [&](UserData& d) { d.EmailConfNum = n; });
  return {};
}

Result<void> User::ChangePassword(const Context& ctx, std::string_view password, std::int32_t changer,
                                  std::string_view ip) {
  auto hash = HashPassword(password);
  if (!hash) return std::unexpected(hash.error());
  if (auto r = SetHashedPassword(ctx, *hash); !r) return r;
  // A user changing their own password and someone else changing it are audited under different
  // event kinds.
  if (changer == uid_) {
    Audit(audit::kPasswordChange, uid_, 0, ip, {"via password change request"});
  } else {
    Audit(audit::kAdminChangeUserPassword, changer, 0, ip, {fmt::format("uid={}", uid_)});
  }
  return {};
}

Result<void> User::SetHashedPassword(const Context& ctx, std::string_view hash) {
  auto r = hxdb().Exec(ctx, "UPDATE users SET passhash = ? WHERE uid = ?", hash, uid_);
  if (!r) return std::unexpected(r.error());
  Mutate(*this, [&](UserData& d) { d.Passhash = std::string(hash); });
  return {};
}

Result<void> User::SetUsername(const Context& ctx, std::string_view name, std::int32_t setter, std::string_view ip) {
  // A duplicate-key error maps to ErrUserExists. The cache is keyed by uid, so the record stays
  // reachable under its new name.
  auto r = hxdb().Exec(ctx, "UPDATE users SET username = ? WHERE uid = ?", name, uid_);
  if (!r) {
    if (r.error().mysql_errno() == 1062) return std::unexpected(ErrUserExists());
    return std::unexpected(r.error());
  }
  Mutate(*this, [&](UserData& d) { d.Username = std::string(name); });
  Audit(audit::kAdminSetUserName, setter, 0, ip, {fmt::format("uid={}", uid_), fmt::format("newname={}", name)});
  return {};
}

Result<void> User::SetProfileData(const Context& ctx, std::string_view reminder, std::optional<mysql::Time> dob,
                                  std::optional<std::string> description, std::int32_t setter, std::string_view ip) {
  // Dates of birth are calendar days.
  if (dob) dob = std::chrono::floor<std::chrono::days>(*dob);
  auto r = hxdb().Exec(ctx, "UPDATE users SET passreminder = ?, dob = ?, description = ? WHERE uid = ?", reminder, dob,
                     description, uid_);
  if (!r) return std::unexpected(r.error());
  // Change detection compares against the cached values before they are replaced. Birth dates are
  // compared by calendar day, so two times on the same day count as unchanged.
  bool desc_changed = false, dob_changed = false;
  Mutate(*this, [&](UserData& d) {
    desc_changed = d.Description != description;
    auto day = [](const std::optional<mysql::Time>& t) {
      return t ? std::optional(std::chrono::floor<std::chrono::days>(*t)) : std::nullopt;
    };
    dob_changed = day(d.DOB) != day(dob);
    d.PassReminder = std::string(reminder);
    d.DOB = dob;
    d.Description = std::move(description);
  });
  // Changes a user makes to their own profile are not audited.
  if (setter != uid_) {
    if (desc_changed)
      Audit(audit::kAdminChangeUserAccount, setter, 0, ip, {fmt::format("uid={}", uid_), "field=description"});
    if (dob_changed) Audit(audit::kAdminChangeUserAccount, setter, 0, ip, {fmt::format("uid={}", uid_), "field=dob"});
  }
  return {};
}

Result<void> User::SetSecurityData(const Context& ctx, SecurityLevel base_level, bool lockout, bool verify_email,
                                   std::int32_t setter, std::string_view ip) {
  UserData old = Data();
  SecurityLevel bofh = RoleLevel("Global.BOFH");
  // Moving a user to or from the Global.BOFH level is refused; setting the same level again is
  // allowed.
  if (base_level != old.BaseLevel && (old.BaseLevel == bofh || base_level == bofh))
    return Fail("cannot change levels to or from global system administrator");
  auto r = hxdb().Exec(ctx, "UPDATE users SET base_lvl = ?, lockout = ?, verify_email = ? WHERE uid = ?", base_level,
                     lockout, verify_email, uid_);
  if (!r) return std::unexpected(r.error());
  Mutate(*this, [&](UserData& d) {
    d.BaseLevel = base_level;
    d.Lockout = lockout;
    d.VerifyEMail = verify_email;
  });
  // Each changed field gets its own audit entry, compared against the snapshot taken before the
  // update.
  std::string who = fmt::format("uid={}", uid_);
  if (base_level != old.BaseLevel)
    Audit(audit::kAdminSetAccountSecurity, setter, 0, ip, {who, fmt::format("level={}", base_level)});
  if (lockout != old.Lockout)
    Audit(audit::kAdminLockUnlockAccount, setter, 0, ip, {who, lockout ? "locked" : "unlocked"});
  if (verify_email != old.VerifyEMail)
    Audit(audit::kAdminChangeUserAccount, setter, 0, ip, {who, "field=verify_email"});
  return {};
}

// --- flags, properties, preferences ---------------------------------------------------

Result<std::optional<std::string>> HxGetUserProperty(const Context& ctx, std::int32_t uid, std::int32_t ndx) {
  // Cached under PropKey. A missing row is reported as nullopt with false; a present row as its
  // data, which may be NULL, with true.
  return Props().GetOrLoad(PropKey(uid, ndx), [&]() -> Result<CacheLoad<std::optional<std::string>>> {
    auto rows = hxdb().Query(ctx, "SELECT data from propuser WHERE uid = ? AND ndx = ?", uid, ndx);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return CacheLoad<std::optional<std::string>>{std::nullopt, false};
    return CacheLoad<std::optional<std::string>>{rows->front().Get<std::optional<std::string>>(0), true};
  });
}

Result<void> HxSetUserProperty(const Context& ctx, std::int32_t uid, std::int32_t ndx,
                               std::optional<std::string> value) {
  auto r = hxdb().Exec(ctx,
                     "INSERT INTO propuser (uid, ndx, data) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE data = VALUES(data)",
                     uid, ndx, value);
  if (!r) return std::unexpected(r.error());
  // The cache takes the written value, so later reads skip the database.
  Props().Put(PropKey(uid, ndx), std::move(value));
  return {};
}

Result<OptionSet> User::Flags(const Context& ctx) {
  // The write lock is held across the property lookup, so a concurrent first call waits and then
  // returns the flags already loaded.
  std::unique_lock lock(mu_);
  if (flags_) return *flags_;
  auto prop = HxGetUserProperty(ctx, uid_, 0);
  if (!prop) return std::unexpected(prop.error());
  // Property 0 holds the flag string; a user without it gets an error instead of empty flags.
  if (!*prop) return Fail("missing flags for user {}", uid_);
  flags_ = OptionSetFromString(**prop);
  return *flags_;
}

Result<void> User::SaveFlags(const Context& ctx, const OptionSet& flags) {
  std::unique_lock lock(mu_);
  // flags_ changes only after the write succeeds.
  if (auto r = HxSetUserProperty(ctx, uid_, 0, flags.AsString()); !r) return r;
  flags_ = flags;
  return {};
}

bool User::FlagValue(const Context& ctx, int bit) {
  auto f = Flags(ctx);
  // Errors are logged and read as an unset flag.
  if (!f) {
    log::Err("flag retrieval error for user {}: {}", uid_, f.error());
    return false;
  }
  return f->Get(bit);
}

Result<UserPrefs> User::Prefs(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (prefs_) return *prefs_;
  auto row = hxdb().QueryRow(ctx, "SELECT * FROM userprefs WHERE uid = ?", uid_);
  if (!row) return std::unexpected(row.error());
  UserPrefs p;
  p.Uid = uid_;
  // NULL columns fall back to UTC and en_US; a missing userprefs row is an error.
  p.TimeZoneID = row->Get<std::optional<std::string>>("tzid").value_or("UTC");
  p.LocaleID = row->Get<std::optional<std::string>>("localeid").value_or("en_US");
  prefs_ = p;
  return p;
}

Result<void> UserPrefs::Save(const Context& ctx, User* user, std::int32_t setter, std::string_view ip) const {
  if (user && user->Uid() != Uid) return Fail("internal mismatch of IDs");
  std::optional<UserPrefs> old;
  // Old values are read only when someone else changes the prefs, since only those changes are
  // audited. A missing row then just means no audit.
  if (setter != Uid) {
    auto row = hxdb().QueryRow(ctx, "SELECT tzid, localeid FROM userprefs WHERE uid = ?", Uid);
    if (row) {
      old = UserPrefs{Uid, row->Get<std::optional<std::string>>(0).value_or("UTC"),
                      row->Get<std::optional<std::string>>(1).value_or("en_US")};
    } else if (!row.error().Is(mysql::kErrNoRows)) {
      return std::unexpected(row.error());
    }
  }
  auto r = hxdb().Exec(ctx, "UPDATE userprefs SET localeid = :localeid, tzid = :tzid WHERE uid = :uid",
                     mysql::Named("localeid", LocaleID), mysql::Named("tzid", TimeZoneID), mysql::Named("uid", Uid));
  if (!r) return std::unexpected(r.error());
  // The cached prefs of `user` are replaced under its write lock, so the next Prefs call returns
  // the saved values.
  if (user) {
    auto lock = UserAccess::Lock(*user);
    UserAccess::Prefs(*user) = *this;
  }
  if (old) {
    if (old->LocaleID != LocaleID)
      Audit(audit::kAdminChangeUserAccount, setter, 0, ip, {fmt::format("uid={}", Uid), "field=localeid"});
    if (old->TimeZoneID != TimeZoneID)
      Audit(audit::kAdminChangeUserAccount, setter, 0, ip, {fmt::format("uid={}", Uid), "field=tzid"});
  }
  return {};
}

// Turns the stored form into tag form: "en_US" becomes "en-US". WriteLocale does the reverse.
std::string UserPrefs::ReadLocale() const {
  std::string s = LocaleID;
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

void UserPrefs::WriteLocale(std::string_view tag) {
  LocaleID = std::string(tag);
  std::replace(LocaleID.begin(), LocaleID.end(), '-', '_');
}

std::optional<std::string> UserPrefs::LanguageTag() const {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(ReadLocale(), status);
  // An unparsable tag, or one without a language, logs an error and yields nullopt.
  if (U_FAILURE(status) || loc.isBogus() || std::string_view(loc.getLanguage()).empty()) {
    log::Err("BOGUS LANGUAGE TAG {} in user prefs for uid {}", LocaleID, Uid);
    return std::nullopt;
  }
  std::string out;
  status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  loc.toLanguageTag(sink, status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

int UserPrefs::LocationOffsetMinutes() const {
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(TimeZoneID)));
  // An unknown zone id is logged and replaced by the process default zone.
  if (!tz || *tz == icu::TimeZone::getUnknown()) {
    log::Err("BOGUS TIMEZONE TAG {} in user prefs for uid {}", TimeZoneID, Uid);
    tz.reset(icu::TimeZone::createDefault());
  }
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t raw = 0, dst = 0;
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Offsets are in milliseconds for the current instant and include daylight time. Example: raw
  // -18000000 plus dst 3600000 is -14400000 ms, which is -240 minutes.
  tz->getOffset(static_cast<UDate>(now_ms.count()), false, raw, dst, status);
  if (U_FAILURE(status)) return 0;
  return (raw + dst) / 60000;
}

std::string UserPrefs::LocationISO8601Offset() const {
  int minutes = LocationOffsetMinutes();
  // -240 gives "-04:00", 330 gives "+05:30", and 0 gives "Z".
  if (minutes == 0) return "Z";
  char sign = minutes < 0 ? '-' : '+';
  minutes = std::abs(minutes);
  return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

// --- e-mail bans, names, password-change requests ---------------------------------------

Result<bool> HxIsEmailAddressBanned(const Context& ctx, std::string_view address) {
  auto rows = hxdb().Query(ctx, "SELECT 1 FROM emailban WHERE address = ?", address);
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

// The text must be non-empty and contain only ASCII letters, digits and - _ ~ * ' $. Any other
// byte, including non-ASCII, fails.
bool HxIsValidHexmoorID(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
              c == '~' || c == '*' || c == '\'' || c == '$';
    if (!ok) return false;
  }
  return true;
}

namespace {
// One pending request per uid, kept only in memory, so requests do not survive a restart.
std::mutex g_pcr_mu;
std::unordered_map<std::int32_t, PasswordChangeRequest> g_pcr;
}  // namespace

PasswordChangeRequest HxNewPasswordChangeRequest(std::int32_t uid, std::string_view username,
                                                 std::string_view email) {
  // A new request replaces any earlier one for the uid and expires one hour after creation.
  PasswordChangeRequest req{uid, std::string(username), std::string(email), GenerateRandomConfirmationNumber(),
                            std::chrono::system_clock::now() + std::chrono::hours(1)};
  std::lock_guard lock(g_pcr_mu);
  g_pcr[uid] = req;
  return req;
}

Result<PasswordChangeRequest> HxUsePasswordChangeRequest(std::int32_t uid, std::int32_t auth) {
  const std::string guess_key = fmt::format("pwchange:{}", uid);
  if (auto r = Guesses().Check(guess_key); !r) return std::unexpected(r.error());
  std::lock_guard lock(g_pcr_mu);
  auto it = g_pcr.find(uid);
  // An unknown uid or a wrong number counts as a failed guess; an expired request is dropped
  // without counting.
  if (it == g_pcr.end() || it->second.Authentication != auth) {
    Guesses().Failure(guess_key);
    return Fail("invalid password change request");
  }
  if (it->second.Expires < std::chrono::system_clock::now()) {
    g_pcr.erase(it);
    return Fail("password change request has expired");
  }
  // A request is used up by its first successful check.
  PasswordChangeRequest req = std::move(it->second);
  g_pcr.erase(it);
  Guesses().Success(guess_key);
  return req;
}

}  // namespace hx
