// hexmoor-seed: fills a Hexmoor database with a sample data set of users,
// communities, conferences, topics and posts of made-up but readable text.
// The same seed and counts always give the same content (on a fresh
// database also the same ids). Rows are written with multi-row INSERTs in
// large transactions, which is what makes 100,000 posts take seconds; the
// rows are exactly those the storage layer would have written.
//
//   hexmoor-seed --host 127.0.0.1:3306 --user root --database hexmoor
//                [--password P] [--seed 1] [--users 500] [--communities 5]
//                [--conferences 4] [--topics 50] [--posts 100000]
//                [--user-password sample-password]
//
// --conferences is per community, --topics per conference, --posts in all
// (every topic has at least its post 0). The database is created and
// installed when it is empty. Seeded users log in with --user-password.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "database/base.h"
#include "database/password.h"
#include "database/security.h"
#include "logging.h"
#include "platform/mysql/client.h"
#include "util/context.h"
#include "util/strings.h"

namespace {

using hx::Context;
using hx::Result;
namespace mysql = hx::mysql;

// ---- deterministic random numbers ---------------------------------------

class Rng {
 public:
  // The seed is scaled and offset into the starting state. Every value the tool generates comes
  // from this state and from the order in which draws are made, so adding, removing or reordering
  // any draw changes all content generated after it.
  explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL) {}
  // Each call moves the state by a fixed step, wrapping on uint64 overflow, and returns that state
  // scrambled by xor-shifts and multiplies. The state itself only ever changes by that step.
  std::uint64_t Next() {  // splitmix64
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n), by rejection (no modulo bias).
  std::uint64_t Below(std::uint64_t n) {
    // For n of 0 or 1 it returns 0 without drawing, so such calls leave the sequence untouched.
    if (n <= 1) return 0;
    // limit is the largest multiple of n not above UINT64_MAX, and draws at or above it are
    // redrawn. For n = 3, UINT64_MAX is itself a multiple of 3, so only the single value
    // UINT64_MAX is ever rejected.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    std::uint64_t x;
    do x = Next();
    while (x >= limit);
    return x % n;
  }
  // Both ends are inclusive: Between(2, 40) asks Below(39) and returns 2 to 40. It needs hi >= lo.
  int Between(int lo, int hi) { return lo + static_cast<int>(Below(static_cast<std::uint64_t>(hi - lo + 1))); }
  // Keeps the top 53 bits of a draw and scales them to a double in [0, 1) that never reaches 1,
  // which the topic index computation in Run relies on.
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(v.size())];
  }

 private:
  // The generator state, changed only by Next.
  std::uint64_t s_;
};

// ---- word lists ---------------------------------------------------------

const std::vector<std::string> kGiven = {
    "Ada", "Ben", "Carla", "Dmitri", "Elena", "Farid", "Greta", "Hiro", "Ines", "Jonas", "Kemal", "Lena",
    "Marco", "Nadia", "Oskar", "Priya", "Quinn", "Rosa", "Sven", "Tara", "Umar", "Vera", "Wen", "Ximena",
    "Yusuf", "Zoe", "Amara", "Bruno", "Chloe", "Diego", "Emeka", "Freya", "Goran", "Hana", "Ivan", "Julia",
    "Kofi", "Lucia", "Mateo", "Noor", "Olga", "Pablo", "Rahul", "Sofia", "Tomas", "Uma", "Viktor", "Willa"};
const std::vector<std::string> kFamily = {
    "Okafor", "Lindqvist", "Moreau", "Tanaka", "Novak", "Haddad", "Kowalski", "Fischer", "Alvarez", "Byrne",
    "Castillo", "Dubois", "Eriksen", "Fontaine", "Gallo", "Horvat", "Ibrahim", "Jansen", "Kim", "Laine",
    "Mendes", "Nakamura", "Oliveira", "Petrov", "Quiroga", "Rossi", "Schmidt", "Torres", "Ueda", "Varga",
    "Weber", "Yilmaz", "Zielinski", "Adeyemi", "Brennan", "Costa", "Dahl", "Esposito", "Ferreira", "Grant"};
const std::vector<std::string> kNouns = {
    "garden",   "bicycle", "recipe",  "kettle",   "library", "harbour",  "violin",   "telescope", "lantern",
    "notebook", "river",   "bridge",  "compiler", "engine",  "sourdough", "orchard", "mountain", "camera",
    "festival", "market",  "railway", "workshop", "meadow",  "keyboard", "canoe",    "quilt",    "chess",
    "radio",    "glacier", "pottery", "beehive",  "map",     "tractor",  "sketch",   "album",    "lighthouse",
    "forecast", "budget",  "schedule", "trail",   "harvest", "lecture",  "puzzle",   "theatre",  "museum"};
const std::vector<std::string> kAdjectives = {
    "old",     "quiet",   "bright",  "curious", "practical", "tiny",    "stubborn", "gentle",  "rusty",
    "modern",  "seasonal", "local",  "cheap",   "reliable",  "strange", "famous",   "wooden",  "electric",
    "northern", "useful", "broken",  "new",     "favourite", "simple",  "careful",  "complicated"};
const std::vector<std::string> kVerbs = {
    "fixed",   "found",  "built",   "tried",   "painted", "measured", "borrowed", "replaced", "cleaned",
    "tested",  "moved",  "planted", "cooked",  "sold",    "visited",  "recorded", "repaired", "noticed",
    "ordered", "read",   "wrote",   "sketched", "carried", "compared", "adjusted", "learned"};
const std::vector<std::string> kFill = {
    "I think", "honestly", "last week", "after a while", "as far as I know", "in my experience",
    "to be fair", "by the way", "at the weekend", "this morning", "for what it's worth", "so far"};
// kConfNames and kConfAliases are both indexed by a conference's position k within its community,
// so they must keep the same length and order. ParseArgs limits --conferences to this size.
const std::vector<std::string> kConfNames = {"General Chat", "Announcements", "Help Desk", "Off Topic",
                                             "Projects",     "Marketplace",   "Events",    "Feedback",
                                             "Introductions", "Tips and Tricks", "Show and Tell", "Archive"};
const std::vector<std::string> kConfAliases = {"General", "News",    "Help",   "OffTopic", "Projects", "Market",
                                               "Events",  "Feedback", "Hello", "Tips",     "ShowTell", "Archive"};
const std::vector<std::string> kCommunityKinds = {"Society", "Club", "Circle", "Guild", "Collective", "Forum"};

// Upper-cases only an ASCII lowercase first byte. Empty strings and any other first byte come back
// unchanged.
std::string Cap(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string Sentence(Rng& r) {
  std::string s;
  // Five sentence shapes are chosen evenly, and each one makes several further draws from the
  // shared generator for its words.
  switch (r.Below(5)) {
    case 0: s = fmt::format("the {} {} was {} {}", r.Pick(kAdjectives), r.Pick(kNouns), r.Pick(kVerbs),
                            r.Below(2) ? "yesterday" : "again"); break;
    case 1: s = fmt::format("{}, we {} the {} near the {}", r.Pick(kFill), r.Pick(kVerbs), r.Pick(kNouns),
                            r.Pick(kNouns)); break;
    case 2: s = fmt::format("has anyone {} a {} {} with a {} {}", r.Pick(kVerbs), r.Pick(kAdjectives),
                            r.Pick(kNouns), r.Pick(kAdjectives), r.Pick(kNouns)); break;
    case 3: s = fmt::format("my {} is {} but the {} is {}", r.Pick(kNouns), r.Pick(kAdjectives), r.Pick(kNouns),
                            r.Pick(kAdjectives)); break;
    // The count runs from 2 to 40, and the noun gets a plain "s" appended for its plural.
    default: s = fmt::format("{} I {} {} {} and it {} the {}", r.Pick(kFill), r.Pick(kVerbs), r.Between(2, 40),
                             r.Pick(kNouns) + "s", r.Pick(kVerbs), r.Pick(kNouns)); break;
  }
  static const char* const kEnds[] = {".", ".", ".", "!", "?"};
  // Only the "has anyone" shape is a question, and it always ends in "?".
  const bool question = s.starts_with("has anyone");
  // The ternary makes the kEnds draw only for non-questions, so questions consume one draw fewer.
  // Three of the five kEnds entries are ".".
  return Cap(s) + (question ? "?" : kEnds[r.Below(5)]);
}

// A post text as the checker leaves it: paragraphs of lines wrapped near
// 72 columns; returns the text and its line count.
std::pair<std::string, int> PostText(Rng& r) {
  std::string out;
  int lines = 0;
  // A post has 1 to 4 paragraphs, and each paragraph has 1 to 5 sentences.
  const int paragraphs = r.Between(1, 4);
  for (int p = 0; p < paragraphs; ++p) {
    if (p > 0) {
      // Paragraphs after the first are introduced by a line holding only "<p>", which is counted
      // like any text line.
      out += "<p>\n";
      ++lines;
    }
    // line is reset per paragraph only, so the sentences of one paragraph run on within the same
    // wrapped lines.
    std::string line;
    const int sentences = r.Between(1, 5);
    for (int s = 0; s < sentences; ++s) {
      std::string sent = Sentence(r);
      std::size_t start = 0;
      while (start < sent.size()) {
        // Words are split on single spaces. The last word runs to the end of the sentence.
        std::size_t end = sent.find(' ', start);
        if (end == std::string::npos) end = sent.size();
        std::string_view word(sent.data() + start, end - start);
        // A word joins the current line only if line, space and word stay within 72 characters.
        // For example, a 68-character line followed by "bridge" would reach 75, so the line is
        // written out first. A word longer than 72 still lands alone on an empty line.
        if (!line.empty() && line.size() + 1 + word.size() > 72) {
          out += line + "\n";
          ++lines;
          line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
        // After the last word, start becomes size() + 1, which ends the loop.
        start = end + 1;
      }
    }
    // Writes the paragraph's unfinished last line.
    if (!line.empty()) {
      out += line + "\n";
      ++lines;
    }
  }
  // lines is raised at every appended newline, so it equals the number of lines in out.
  return {out, lines};
}

// Five title shapes are chosen evenly. Repeats are possible; Run makes titles unique within each
// conference.
std::string TopicTitle(Rng& r) {
  switch (r.Below(5)) {
    case 0: return fmt::format("{} {} for beginners", Cap(r.Pick(kAdjectives)), r.Pick(kNouns));
    case 1: return fmt::format("Anyone tried a {} {}?", r.Pick(kAdjectives), r.Pick(kNouns));
    case 2: return fmt::format("Thoughts on the {} {}", r.Pick(kAdjectives), r.Pick(kNouns));
    case 3: return fmt::format("My {} and the {} {}", r.Pick(kNouns), r.Pick(kAdjectives), r.Pick(kNouns));
    default: return fmt::format("{} {} {}", Cap(r.Pick(kVerbs)), r.Pick(kAdjectives), r.Pick(kNouns) + "s");
  }
}

// ---- bulk writing -------------------------------------------------------

// Collects rows for one table and writes them as multi-row INSERTs of up to
// `batch` rows, every value bound as a parameter.
class Bulk {
 public:
  // The transaction is held by reference, so it must outlive the Bulk, and Flush must be called
  // before Commit to send the partial last batch.
  Bulk(mysql::Tx& tx, std::string head, int columns, int batch = 500)
      : tx_(tx), head_(std::move(head)), columns_(columns), batch_(batch) {}
  template <class... A>
  Result<void> Add(A&&... a) {
    // Values are appended in argument order. Each call must pass exactly `columns` values, because
    // Flush builds placeholders from columns_ and rows_ alone and does not check the count of
    // args_.
    static_assert(sizeof...(A) > 0);
    (args_.emplace_back(std::forward<A>(a)), ...);
    ++rows_;
    // Reaching batch rows writes them at once, so each table holds at most one batch in memory.
    if (rows_ >= batch_) return Flush();
    return {};
  }
  Result<void> Flush() {
    if (rows_ == 0) return {};
    // Builds one placeholder group and repeats it per row. For example, 3 columns and 2 rows give
    // head + " VALUES (?, ?, ?), (?, ?, ?)", bound to 6 values in order.
    std::string row = "(";
    for (int i = 0; i < columns_; ++i) row += i ? ", ?" : "?";
    row += ")";
    std::string sql = head_ + " VALUES ";
    for (int i = 0; i < rows_; ++i) {
      if (i) sql += ", ";
      sql += row;
    }
    auto r = tx_.ExecArgs(ctx_, sql, args_);
    // Pending values and the row count are reset before the result is examined, so the next Add
    // always starts a fresh batch.
    args_.clear();
    written_ += rows_;
    rows_ = 0;
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // Rows sent across all flushes, added into the summary totals.
  std::int64_t written() const { return written_; }

 private:
  mysql::Tx& tx_;
  // A default context, used for every statement this Bulk runs.
  Context ctx_;
  std::string head_;
  int columns_;
  int batch_;
  // Rows waiting since the last flush. args_ then holds rows_ * columns_ values.
  int rows_ = 0;
  std::int64_t written_ = 0;
  std::vector<mysql::Arg> args_;
};

// The defaults match the usage text. ParseArgs checks the counts.
struct Options {
  hx::DbSettings db;
  std::uint64_t seed = 1;
  int users = 500, communities = 5, conferences = 4, topics = 50;
  // The total number of posts over all topics, not per topic or conference.
  std::int64_t posts = 100000;
  std::string user_password = "sample-password";
};

// Never returns, so ParseArgs can call it anywhere and continue as if the check passed.
[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "hexmoor-seed: %s\nusage: hexmoor-seed --host H[:P] --user U --database D [--password P] [--seed N]\n"
               "       [--users N] [--communities N] [--conferences N] [--topics N] [--posts N]\n"
               "       [--user-password P]\n",
               why);
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  o.db.user = "root";
  for (int i = 1; i < argc; ++i) {
    std::string_view k = argv[i];
    // Every option takes a value, so an option in last position is a usage error, and each turn of
    // the loop consumes two arguments.
    if (i + 1 >= argc) Usage("missing value");
    std::string v = argv[++i];
    // Parses base 10 and rejects trailing characters and negative values, then converts to the
    // field's own type: --seed fills a 64-bit unsigned, --users an int.
    auto num = [&](auto& out) {
      char* end = nullptr;
      long long x = std::strtoll(v.c_str(), &end, 10);
      if (!end || *end || x < 0) Usage("bad number");
      out = static_cast<std::remove_reference_t<decltype(out)>>(x);
    };
    if (k == "--host") o.db.host = v;
    else if (k == "--user") o.db.user = v;
    else if (k == "--password") o.db.password = v;
    else if (k == "--database") o.db.database = v;
    else if (k == "--seed") num(o.seed);
    else if (k == "--users") num(o.users);
    else if (k == "--communities") num(o.communities);
    else if (k == "--conferences") num(o.conferences);
    else if (k == "--topics") num(o.topics);
    else if (k == "--posts") num(o.posts);
    else if (k == "--user-password") o.user_password = v;
    else Usage("unknown option");
  }
  if (o.db.database.empty()) Usage("--database is required");
  if (o.users < 1 || o.communities < 1 || o.conferences < 1 || o.topics < 1) Usage("counts must be at least 1");
  // Conference names and aliases are taken by position, so a community can have at most as many
  // conferences as kConfNames has entries.
  if (o.conferences > static_cast<int>(kConfNames.size()))
    Usage("at most 12 conferences per community");
  // Topic numbers inside a conference run from 1 to --topics, and top_topic stores this count.
  if (o.topics > 32767) Usage("at most 32767 topics per conference");
  return o;
}

// Evaluates the expression once and, on failure, prints its error and returns 1 from the enclosing
// function, so it fits only functions returning int, such as Run. The do-while(0) lets a use
// followed by a semicolon act as one statement.
#define TRY(expr)                                                              \
  do {                                                                         \
    if (auto&& r_ = (expr); !r_) {                                               \
      std::fprintf(stderr, "hexmoor-seed: %s\n", r_.error().What().c_str()); \
      return 1;                                                                \
    }                                                                          \
  } while (0)

// Returns 0 when the query fails or the table is empty, since MAX gives NULL then. On a fresh
// database the new ids therefore start at 1.
std::int64_t MaxId(const Context& ctx, const char* sql) {
  auto r = hx::hxdb().QueryRow(ctx, sql);
  if (!r || r->IsNull(0)) return 0;
  return r->Get<std::int64_t>(0);
}

int Run(const Options& o) {
  const Context ctx;
  const auto started = std::chrono::steady_clock::now();
  {
    // Connects with no database selected so the database can be created before SetupDb opens it.
    // The connection lives only inside this block.
    auto server = o.db;
    server.database.clear();
    mysql::ConnectOptions co;
    co.host = server.host;
    co.user = server.user;
    co.password = server.password;
    auto c = mysql::Conn::Connect(co);
    TRY(c);
    TRY((*c)->ExecText(ctx, fmt::format("CREATE DATABASE IF NOT EXISTS `{}` CHARACTER SET utf8mb4",
                                        o.db.database)));
  }
  // The result is kept so its closer can be called at the end of Run.
  auto setup = hx::SetupDb(o.db);
  TRY(setup);
  TRY(hx::SetupSecurity());

  // Levels are looked up once, after SetupSecurity, and reused for every row below.
  const auto member_lvl = hx::RoleLevel("Community.Member");
  const auto comm_host_lvl = hx::RoleLevel("Community.Host");
  const auto conf_host_lvl = hx::DefaultRoleLevel("Conference.NewHost");
  const auto conf_read = hx::DefaultRoleLevel("Conference.Read.Public");
  const auto conf_post = hx::DefaultRoleLevel("Conference.Post.Public");
  const auto conf_create = hx::DefaultRoleLevel("Conference.Create.Public");
  // For these four permissions, the level of the named role list's default entry is used.
  auto list_default = [](const char* name) { return hx::HxRoleList(name)->Default()->Level(); };
  const auto conf_hide = list_default("Conference.Hide"), conf_nuke = list_default("Conference.Nuke"),
             conf_change = list_default("Conference.Change"), conf_delete = list_default("Conference.Delete");

  // One hash is computed and shared by all seeded users, so they all log in with --user-password.
  auto passhash = hx::HashPassword(o.user_password);
  TRY(passhash);

  Rng rng(o.seed);
  // A fixed start time makes every timestamp depend on the seed and counts rather than on the
  // clock.
  const mysql::Time epoch = mysql::MakeTime(2025, 1, 6, 9, 0, 0);
  std::int64_t rows = 0;

  // Identifiers continue after what the database already holds.
  const std::int64_t uid0 = MaxId(ctx, "SELECT MAX(uid) FROM users");
  // Community contacts are numbered after the user contacts as contact0 + users + c, so both sets
  // share this base.
  const std::int64_t contact0 = MaxId(ctx, "SELECT MAX(contactid) FROM contacts");
  const std::int64_t comm0 = MaxId(ctx, "SELECT MAX(commid) FROM communities");
  const std::int64_t conf0 = MaxId(ctx, "SELECT MAX(confid) FROM confs");
  const std::int64_t topic0 = MaxId(ctx, "SELECT MAX(topicid) FROM topics");
  const std::int64_t post0 = MaxId(ctx, "SELECT MAX(postid) FROM posts");

  // Users, each with a contact record, preferences and flags.
  std::vector<std::string> usernames;
  {
    auto tx = hx::transaction(ctx);
    Bulk contacts(tx, "INSERT INTO contacts (contactid, given_name, family_name, locality, country, email, owner_uid, "
                      "owner_commid, lastupdate)", 9);
    Bulk users(tx, "INSERT INTO users (uid, username, passhash, contactid, verify_email, base_lvl, created, lastaccess)",
               8);
    // Each user gets one userprefs row holding only its uid, and one propuser row at index 0 with
    // empty data.
    Bulk prefs(tx, "INSERT INTO userprefs (uid)", 1);
    Bulk props(tx, "INSERT INTO propuser (uid, ndx, data)", 3);
    const auto normal = hx::RoleLevel("Global.Normal");
    // uid = uid0 + i and contact id = contact0 + i for i from 1. For example, 500 users on an
    // empty database get uids and contacts 1 to 500.
    for (int i = 1; i <= o.users; ++i) {
      const std::string given = rng.Pick(kGiven), family = rng.Pick(kFamily);
      const std::int64_t uid = uid0 + i, cid = contact0 + i;
      // The index suffix keeps usernames unique even when name pairs repeat. The name is stored at
      // vector index i - 1, which the posts loop uses to find pseudonyms.
      const std::string name = fmt::format("{}.{}{}", given, family, i);
      usernames.push_back(name);
      // Creation times fall within 30 days of minutes after epoch, and lastaccess starts equal to
      // created.
      const mysql::Time created = epoch + std::chrono::minutes(rng.Below(60 * 24 * 30));
      // In each turn contacts.Add precedes users.Add, and both batches hold 500 rows, so each
      // contacts batch is sent before the users batch that refers to it.
      TRY(contacts.Add(cid, given, family, "Anywhere", "US", fmt::format("{}@example.org", name), uid, -1, created));
      TRY(users.Add(uid, name, *passhash, cid, 1, normal, created, created));
      TRY(prefs.Add(uid));
      TRY(props.Add(uid, 0, ""));
    }
    // Partial last batches are written in this order, contacts first, before the commit.
    for (Bulk* b : {&contacts, &users, &prefs, &props}) {
      TRY(b->Flush());
      rows += b->written();
    }
    TRY(tx.Commit());
  }

  // members is a copy of the community's member list, used to pick topic creators and post authors
  // for this conference.
  struct ConfPlan {
    std::int64_t confid, commid;
    std::vector<std::int64_t> members;
  };
  std::vector<ConfPlan> confs;
  {
    auto tx = hx::transaction(ctx);
    Bulk contacts(tx, "INSERT INTO contacts (contactid, locality, country, owner_uid, owner_commid)", 5);
    Bulk comms(tx, "INSERT INTO communities (commid, createdate, read_lvl, write_lvl, create_lvl, delete_lvl, "
                   "join_lvl, contactid, host_uid, catid, commname, language, synopsis, rules, alias)", 15);
    Bulk cprops(tx, "INSERT INTO propcomm (cid, ndx, data)", 3);
    Bulk ftrs(tx, "INSERT INTO commftrs (commid, ftr_code)", 2);
    Bulk members(tx, "INSERT INTO commmember (commid, uid, granted_lvl)", 3);
    Bulk cf(tx, "INSERT INTO confs (confid, createdate, read_lvl, post_lvl, create_lvl, hide_lvl, nuke_lvl, "
                "change_lvl, delete_lvl, top_topic, name, descr)", 12);
    Bulk links(tx, "INSERT INTO commtoconf (commid, confid, sequence)", 3);
    Bulk aliases(tx, "INSERT INTO confalias (commid, confid, alias)", 3);
    Bulk pconf(tx, "INSERT INTO propconf (confid, ndx, data)", 3);
    Bulk cmem(tx, "INSERT INTO confmember (confid, uid, granted_lvl)", 3);
    std::int64_t next_conf = conf0;
    for (int c = 1; c <= o.communities; ++c) {
      const std::int64_t commid = comm0 + c, cid = contact0 + o.users + c;
      const std::string noun = rng.Pick(kNouns);
      const std::string name = fmt::format("The {} {} {}", Cap(rng.Pick(kAdjectives)), Cap(noun),
                                           rng.Pick(kCommunityKinds));
      // The alias is the capitalised noun plus the community number, so it differs between
      // communities even when nouns repeat.
      const std::string alias = fmt::format("{}{}", Cap(noun), c);
      // Members: a third of the users or so, the first of them the host.
      std::set<std::int64_t> chosen;
      // want is at least 2 and otherwise a third of the users, so 500 users give 166 members. The
      // loop caps want at the user count, so it ends: one user gives one member. The set drops
      // repeated draws.
      const int want = std::max(2, o.users / 3);
      while (static_cast<int>(chosen.size()) < std::min(want, o.users)) chosen.insert(uid0 + 1 + rng.Below(o.users));
      std::vector<std::int64_t> mem(chosen.begin(), chosen.end());
      // The host is drawn uniformly from the sorted member list, so it need not be the lowest uid.
      const std::int64_t host = mem[rng.Below(mem.size())];
      TRY(contacts.Add(cid, "Anywhere", "US", host, commid));
      TRY(comms.Add(commid, epoch, 100, 58000, 58000, 65500, 500, cid, host, rng.Between(16, 300), name, "en-US",
                    fmt::format("A place to talk about {}s and everything near them.", noun),
                    std::string("Be kind, stay on topic."), alias));
      TRY(cprops.Add(commid, 0, ""));
      for (int code : {0, 1, 3, 4}) TRY(ftrs.Add(commid, code));
      // The host gets the community host level, and every other member gets the member level.
      for (auto uid : mem) TRY(members.Add(commid, uid, uid == host ? comm_host_lvl : member_lvl));
      for (int k = 0; k < o.conferences; ++k) {
        // Conference ids run consecutively across all communities, starting after conf0.
        const std::int64_t confid = ++next_conf;
        TRY(cf.Add(confid, epoch, conf_read, conf_post, conf_create, conf_hide, conf_nuke, conf_change, conf_delete,
                   o.topics, kConfNames[static_cast<std::size_t>(k)],
                   fmt::format("{} of {}", kConfNames[static_cast<std::size_t>(k)], name)));
        // Sequence numbers run 10, 20, 30 in conference order within each community.
        TRY(links.Add(commid, confid, 10 * (k + 1)));
        TRY(aliases.Add(commid, confid, kConfAliases[static_cast<std::size_t>(k)]));
        TRY(pconf.Add(confid, 0, ""));
        // Only the host is entered in confmember, with the new-host level.
        TRY(cmem.Add(confid, host, conf_host_lvl));
        confs.push_back({confid, commid, mem});
      }
    }
    // Flush order puts contacts before communities, and communities before their links, aliases
    // and members.
    for (Bulk* b : {&contacts, &comms, &cprops, &ftrs, &members, &cf, &links, &aliases, &pconf, &cmem}) {
      TRY(b->Flush());
      rows += b->written();
    }
    TRY(tx.Commit());
  }

  // Topics, and how many posts each gets: every topic its post 0, the rest
  // spread unevenly (a few busy topics, many quiet ones).
  struct TopicPlan {
    std::int64_t topicid;
    // conf is an index into confs, not a confid.
    std::size_t conf;
    std::int64_t creator;
    // Starts at 1 for the topic's post 0; extra posts are added to this count.
    int posts = 1;
    std::string name;
  };
  std::vector<TopicPlan> topics;
  for (std::size_t c = 0; c < confs.size(); ++c) {
    // Titles are checked for repeats within one conference only.
    std::set<std::string> names;
    for (int n = 1; n <= o.topics; ++n) {
      // A case-insensitive repeat gets " (n)" appended, where n is the topic's position in its
      // conference. Appending continues until the lowered title is new.
      std::string title = TopicTitle(rng);
      while (!names.insert(hx::AsciiLower(title)).second) title += fmt::format(" ({})", n);
      // Topic ids follow creation order from topic0 + 1 and are grouped by conference.
      topics.push_back({topic0 + static_cast<std::int64_t>(topics.size()) + 1, c, rng.Pick(confs[c].members), 1,
                        title});
    }
  }
  // extra is posts minus topics. When --posts does not exceed the topic count, no extra posts are
  // added and each topic has only its post 0.
  for (std::int64_t extra = o.posts - static_cast<std::int64_t>(topics.size()); extra > 0; --extra) {
    const double u = rng.Unit();
    // Squaring skews picks toward low indexes. With 1000 topics, u = 0.5 gives index 250, and
    // since u² < 0.25 whenever u < 0.5, the first quarter of topics gets half the extra posts.
    // Those are the first conferences' topics. u < 1 keeps the index in range.
    topics[static_cast<std::size_t>(u * u * static_cast<double>(topics.size()))].posts++;
  }

  {
    auto tx = hx::transaction(ctx);
    // Topic rows are written in batches of 300.
    Bulk tb(tx, "INSERT INTO topics (topicid, confid, num, creator_uid, top_message, createdate, lastupdate, name)", 8,
            300);
    Bulk ts(tx, "INSERT INTO topicsettings (topicid, uid, last_post)", 3);
    // A counter per conference, so topic numbers start at 1 in each conference.
    std::vector<std::int32_t> number(confs.size(), 0);
    for (auto& t : topics) {
      const auto& c = confs[t.conf];
      // Topics are created between 30 and 230 days after epoch.
      const mysql::Time created = epoch + std::chrono::hours(24 * 30 + rng.Below(24 * 200));
      const mysql::Time last = created + std::chrono::minutes(37LL * t.posts);
      // top_message is posts - 1, the number of the last post, since posts are numbered from 0.
      TRY(tb.Add(t.topicid, c.confid, ++number[t.conf], t.creator, t.posts - 1, created, last, t.name));
      // The creator's topicsettings row records the topic's creation time as its last post.
      TRY(ts.Add(t.topicid, t.creator, created));
    }
    TRY(tb.Flush());
    TRY(ts.Flush());
    rows += tb.written() + ts.written();
    TRY(tx.Commit());
  }

  // Posts and their texts, committed every few thousand.
  std::int64_t postid = post0;
  std::int64_t post_rows = 0;
  const auto posts_started = std::chrono::steady_clock::now();
  // Holds the newest post time of each author in each conference, written to confsettings
  // afterwards in key order.
  std::map<std::pair<std::int64_t, std::int64_t>, mysql::Time> last_post;  // (confid, uid)
  // Each outer turn opens one transaction; the inner loop advances first.
  for (std::size_t first = 0; first < topics.size();) {
    auto tx = hx::transaction(ctx);
    Bulk pb(tx, "INSERT INTO posts (postid, parent, topicid, num, linecount, creator_uid, posted, hidden, pseud)", 9);
    Bulk db(tx, "INSERT INTO postdata (postid, data)", 2);
    std::int64_t in_tx = 0;
    // in_tx is checked only between topics, so a transaction holds whole topics and can exceed
    // 5000 posts by the size of its last topic.
    for (; first < topics.size() && in_tx < 5000; ++first) {
      const auto& t = topics[first];
      const auto& c = confs[t.conf];
      // Every topic's posts count from the same point 30 days after epoch, independent of the
      // topic's createdate.
      const mysql::Time created = epoch + std::chrono::hours(24 * 30);
      for (int n = 0; n < t.posts; ++n) {
        // Post 0 is by the topic's creator. Later posts are by random members of the conference's
        // community.
        const std::int64_t author = n == 0 ? t.creator : rng.Pick(c.members);
        auto [text, lines] = PostText(rng);
        // Post n falls at 37n minutes plus 0 to 29, and since 37n + 29 < 37(n + 1), times rise
        // with post number.
        const mysql::Time when = created + std::chrono::minutes(37LL * n + static_cast<long long>(rng.Below(30)));
        ++postid;
        // The row is written with parent 0 and hidden 0. The pseud is the author's username, at
        // index author - uid0 - 1 because uids were assigned as uid0 + i from i = 1.
        TRY(pb.Add(postid, 0, t.topicid, n, lines, author, when, 0,
                   usernames[static_cast<std::size_t>(author - uid0 - 1)]));
        TRY(db.Add(postid, text));
        // operator[] creates an entry with a default time on first use; the later time is kept.
        auto& lp = last_post[{c.confid, author}];
        if (when > lp) lp = when;
        ++in_tx;
      }
    }
    // Partial last batches must be sent before this group's commit.
    TRY(pb.Flush());
    TRY(db.Flush());
    post_rows += pb.written() + db.written();
    TRY(tx.Commit());
  }
  rows += post_rows;
  const double post_secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - posts_started).count();

  {
    auto tx = hx::transaction(ctx);
    Bulk cs(tx, "INSERT INTO confsettings (confid, uid, last_post)", 3);
    for (const auto& [key, when] : last_post) TRY(cs.Add(key.first, key.second, when));
    TRY(cs.Flush());
    rows += cs.written();
    // Conferences show the time of their newest topic.
    TRY(tx.Exec(ctx, "UPDATE confs c SET lastupdate = (SELECT MAX(t.lastupdate) FROM topics t "
                     "WHERE t.confid = c.confid) WHERE c.confid > ?", conf0));
    // The UPDATE touches only conferences with ids above conf0, those created in this run, and
    // sets each one's lastupdate to the newest lastupdate of its topics.
    TRY(tx.Commit());
  }

  // The total time includes creating and setting up the database.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The post count comes from the id range, which equals the number of post rows written.
  std::printf("hexmoor-seed: %d users, %d communities, %zu conferences, %zu topics, %lld posts\n", o.users,
              o.communities, confs.size(), topics.size(), static_cast<long long>(postid - post0));
  std::printf("hexmoor-seed: %lld rows in %.2f s (%.0f rows/s); posts and texts %lld rows in %.2f s (%.0f rows/s)\n",
              static_cast<long long>(rows), secs, static_cast<double>(rows) / secs,
              static_cast<long long>(post_rows), post_secs, static_cast<double>(post_rows) / post_secs);
  // Calls the closer returned by SetupDb before a successful exit.
  setup->closer();
  return 0;
}

}  // namespace

// ParseArgs exits on any usage error, so Run only receives checked options. Run's value becomes
// the exit status: 0 on success, 1 after a failed step.
int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  return Run(o);
}
