/*
 * Tests the configuration pipeline through its exposed pieces: YAML text is parsed into a zeroed
 * record, laid over DefaultConfig() by Load, then validated and combined with a parsed command
 * line by ComputeConfig. Separate cases pin the overlay rule for each field kind, command-line and
 * environment precedence, help, version and usage output, the exact validation messages, file
 * location with path resolution, and the mapping from YAML keys to template names. Cases that set
 * HEXMOOR_* or PROGRAMDATA unset them again, so later cases run without them.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "testing/support.h"

namespace hx {
namespace {

// Parses, then overlays on the built-in defaults, so each test checks the merged record rather
// than the raw parse.
HxConfig Load(const std::string& yaml) {
  auto r = ParseConfigYaml(yaml);
  EXPECT_TRUE(r.has_value()) << r.error().What();
  return OverlayConfig(*r, DefaultConfig());
}

TEST(Config, DefaultsParseAndMatchTheDocumentedValues) {
  const HxConfig& d = DefaultConfig();
  EXPECT_EQ(d.site.listen, ":1323");
  EXPECT_EQ(d.site.ip_resolver, "direct");
  EXPECT_DOUBLE_EQ(d.site.rate_limit.rate, 20.0);
  // A negative default such as -1 is kept even when the file sets zero (see the overlay test).
  EXPECT_EQ(d.database.pooling.max_idle_time, -1);
  EXPECT_EQ(d.email.port, 1025);
  EXPECT_EQ(d.tuning.queues.ip_bans, 32);
  EXPECT_EQ(d.tuning.caches.members, 250);
  EXPECT_EQ(d.posting.uploads.no_compress_types.size(), 4u);
  // DefaultConfig has no file behind it, so base_dir is empty and a relative path comes back
  // unchanged.
  EXPECT_EQ(d.ExPath("views"), "views");
}

TEST(Config, OverlayFollowsTheFieldKinds) {
  // The text mixes values that override, zeros that must not override, and an unknown top-level
  // section that is ignored rather than rejected.
  HxConfig c = Load(R"(
site:
  production: true
  title: "My Site"
  rateLimit: {rate: 0.0000000001, burst: 5}
database:
  pooling: {maxOpen: 0, maxIdleTime: 0}
email:
  port: 0
posting:
  uploads:
    noCompressTypes: ["image/png", "application/pdf"]
unknown:
  key: 1
)");
  EXPECT_TRUE(c.site.production);
  EXPECT_EQ(c.site.title, "My Site");
  EXPECT_DOUBLE_EQ(c.site.rate_limit.rate, 20.0);  // a near-zero float keeps the default
  EXPECT_EQ(c.site.rate_limit.burst, 5);
  EXPECT_EQ(c.database.pooling.max_open, 100);  // zero never overrides
  // maxIdleTime: 0 and port: 0 leave the defaults -1 and 1025, and an absent listen keeps ":1323".
  EXPECT_EQ(c.database.pooling.max_idle_time, -1);
  EXPECT_EQ(c.email.port, 1025);
  EXPECT_EQ(c.site.listen, ":1323");
  // Lists merge rather than replace: the four defaults come first and the file adds only new
  // entries, so png, already a default, appears once and pdf is appended, giving five.
  std::vector<std::string> want = {"image/gif", "image/jpg", "image/jpeg", "image/png", "application/pdf"};
  EXPECT_EQ(c.posting.uploads.no_compress_types, want);
}

TEST(Config, FileCannotSwitchAFlagOff) {
  HxConfig d = DefaultConfig();
  HxConfig loaded;
  d.rendering.ostrel_compatible_image_urls = true;
  // A default-constructed record holds false, and false never overrides, so a file can switch a
  // flag on but never off.
  EXPECT_TRUE(OverlayConfig(loaded, d).rendering.ostrel_compatible_image_urls);
}

TEST(Config, BadYamlIsAnError) {
  EXPECT_FALSE(ParseConfigYaml("site: [unclosed").has_value());
  // A value of the wrong type, text for the integer topRefresh, fails the parse instead of falling
  // back to the default.
  EXPECT_FALSE(ParseConfigYaml("site:\n  topRefresh: soon\n").has_value());
}

TEST(Config, ComputedSettingsPreferTheCommandLine) {
  HxConfig c = Load("site:\n  production: true\n");
  // -D turns on debug mode, --mail-port sets the SMTP port and -t sets the database host; the
  // database user is not given, so it comes from the defaults.
  const char* argv[] = {"hexmoor", "-D", "--mail-port", "2525", "-t", "db.example:3307"};
  auto cli = ParseCommandLine(6, argv);
  ASSERT_FALSE(cli.exit_code);
  auto r = ComputeConfig(c, cli.cli);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_TRUE(r->DebugMode);  // -D wins over production
  EXPECT_EQ(r->MailPort, 2525);
  EXPECT_EQ(r->DatabaseHost, "db.example:3307");
  EXPECT_EQ(r->DatabaseUser, "hxmdb");
  EXPECT_EQ(r->PanicRecoveryStack, 4096);
  // The defaults' size strings become byte counts here, 4096 and 1048576 (1 MiB).
  EXPECT_EQ(r->UploadMaxSize, 1048576);
  EXPECT_EQ(r->UploadNoCompress.count("image/png"), 1u);

  // Debug wins over production whatever the order of -P and -D; -P alone turns debug mode off.
  const char* both[] = {"hexmoor", "-P", "-D"};
  EXPECT_TRUE(ComputeConfig(DefaultConfig(), ParseCommandLine(3, both).cli)->DebugMode);
  const char* prod[] = {"hexmoor", "-P"};
  EXPECT_FALSE(ComputeConfig(DefaultConfig(), ParseCommandLine(2, prod).cli)->DebugMode);
}

TEST(Config, EnvironmentFallsBackBehindTheCommandLine) {
  setenv("HEXMOOR_DATABASE_NAME", "fromenv", 1);
  setenv("HEXMOOR_LISTEN", ":9999", 1);
  const char* argv[] = {"hexmoor", "-l", ":8080"};
  // ParseCommandLine reads the environment during the call, so the variables can be unset before
  // the checks; the environment fills the database name, which no flag gives, while -l beats
  // HEXMOOR_LISTEN.
  auto out = ParseCommandLine(3, argv);
  unsetenv("HEXMOOR_DATABASE_NAME");
  unsetenv("HEXMOOR_LISTEN");
  EXPECT_EQ(out.cli.DatabaseName, "fromenv");
  EXPECT_EQ(out.cli.Listen, ":8080");
}

TEST(Config, HelpVersionAndBadArguments) {
  const char* ver[] = {"hexmoor", "--version"};
  auto v = ParseCommandLine(2, ver);
  ASSERT_TRUE(v.exit_code);
  EXPECT_EQ(*v.exit_code, 0);
  // The version text carries kVersion.
  EXPECT_NE(v.output.find("Hexmoor 0.2.1"), std::string::npos);

  const char* help[] = {"hexmoor", "--help"};
  auto h = ParseCommandLine(2, help);
  EXPECT_EQ(*h.exit_code, 0);
  for (const char* text : {"Location of the configuration file.", "--buggy-attachments", "--mail-authtype",
                           "The SMTP port to connect to.", "HEXMOOR_DATABASE_PASSWORD"})
    EXPECT_NE(h.output.find(text), std::string::npos) << text;

  // A wrong argument: what was wrong, and the usage.
  struct Bad {
    std::vector<const char*> argv;
    const char* error;
  };
  // Three kinds of failure: a non-numeric value for an integer option, an unknown option, and an
  // option without its value; each gives a non-zero exit code, the usage, and an ERROR line.
  for (const Bad& c : {Bad{{"hexmoor", "--mail-port", "many"}, "many"},
                       Bad{{"hexmoor", "--no-such-option"}, "--no-such-option"},
                       Bad{{"hexmoor", "-l"}, "-l"}}) {
    SCOPED_TRACE(c.error);
    auto b = ParseCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
    ASSERT_TRUE(b.exit_code);
    EXPECT_NE(*b.exit_code, 0);
    EXPECT_NE(b.output.find("Usage: hexmoor"), std::string::npos) << b.output;
    EXPECT_NE(b.output.find("Location of the configuration file."), std::string::npos) << b.output;
    auto error = b.output.find("ERROR: ");
    ASSERT_NE(error, std::string::npos) << b.output;
    // Only the ERROR line, up to its newline, is searched, so the offending text must be in the
    // message itself and not merely in the usage that follows, where "-l" also appears.
    EXPECT_NE(b.output.substr(error, b.output.find('\n', error) - error).find(c.error), std::string::npos)
        << b.output;
  }
}

TEST(Config, ValidationMessages) {
  HxConfig c = DefaultConfig();
  c.site.ip_resolver = "forwardedfor";
  // Resolver names are compared case-sensitively, so "forwardedfor" is refused although
  // "forwardedFor" is valid.
  EXPECT_EQ(ValidateConfig(c).error().What(), "invalid IP resolver name \"forwardedfor\"");
  c = DefaultConfig();
  c.database.pooling.max_open = -1;
  EXPECT_EQ(ValidateConfig(c).error().What(), "maximum database connections must not be less than zero");
  c = DefaultConfig();
  c.database.pooling.max_idle = -2;
  EXPECT_EQ(ValidateConfig(c).error().What(), "maximum idle database connections must not be less than zero");

  c = DefaultConfig();
  c.posting.uploads.max_size = "16 MiB";  // one byte over the blob limit
  EXPECT_FALSE(ComputeConfig(c, {}).has_value());
  c.posting.uploads.max_size = "lots";
  EXPECT_FALSE(ComputeConfig(c, {}).has_value());
  c = DefaultConfig();
  // 3 GiB is 3221225472 bytes, more than the int32 PanicRecoveryStack can hold (2147483647).
  c.rendering.panic_recovery.stack_data_size = "3 GiB";
  EXPECT_FALSE(ComputeConfig(c, {}).has_value());
}

TEST(Config, LocatesTheFileAndResolvesPaths) {
  testing::Sandbox sb;
  auto given = sb.Write("my.yaml", "site:\n  title: x\n");
  EXPECT_EQ(LocateConfigFile(given.string()), given);
  auto std_place = sb.Write("hexmoor/hexmoor.yaml", "");
  setenv("PROGRAMDATA", sb.path().c_str(), 1);
  // A given path that does not exist falls back to hexmoor/hexmoor.yaml under PROGRAMDATA.
  EXPECT_EQ(LocateConfigFile((sb / "missing.yaml").string()), std_place);
  unsetenv("PROGRAMDATA");

  HxConfig c;
  c.base_dir = "/etc/hexmoor";
  // A relative path is joined onto base_dir; an absolute or empty path is returned as it is.
  EXPECT_EQ(c.ExPath("views"), "/etc/hexmoor/views");
  EXPECT_EQ(c.ExPath("/abs/views"), "/abs/views");
  EXPECT_EQ(c.ExPath(""), "");
}

// Template names are not plain capitalisation: acronyms stay upper case (BaseURL, IPResolver,
// IPBans), and all-lowercase keys get word breaks (timezone becomes TimeZone, cookiekey becomes
// CookieKey).
TEST(Config, TemplateNamesFollowTheKeys) {
  std::map<std::string, std::string> names;
  ForEachConfigField(DefaultConfig(), [&](std::string_view yaml, std::string_view tmpl, const ConfigValue&) {
    names[std::string(yaml)] = std::string(tmpl);
  });
  EXPECT_EQ(names["site.siteIcon.path"], "Site.SiteIcon.Path");
  EXPECT_EQ(names["site.baseURL"], "Site.BaseURL");
  EXPECT_EQ(names["site.ipResolver"], "Site.IPResolver");
  EXPECT_EQ(names["defaults.timezone"], "Defaults.TimeZone");
  EXPECT_EQ(names["rendering.cookiekey"], "Rendering.CookieKey");
  EXPECT_EQ(names["tuning.queues.ipBans"], "Tuning.Queues.IPBans");
}

}  // namespace
}  // namespace hx
