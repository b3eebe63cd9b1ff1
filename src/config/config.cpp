/*
 * Builds the process-wide configuration at start-up from three sources: command-line options (each
 * with an environment variable), a YAML file found by path or in a standard place, and built-in
 * YAML defaults. One table, kFields, pairs each dotted YAML key with an accessor on HxConfig;
 * loading, overlaying a file on the defaults and listing fields for templates all walk that table
 * in the same order. SetupConfig runs the steps in a fixed order: parse the command line, load and
 * overlay the file, validate, then compute derived values in which command-line settings beat the
 * file. The results go into three globals read through GlobalConfig, CommandLine and
 * GlobalComputedConfig, and any fault ends the process through Stop.
 */
#include "config/config.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <CLI/CLI.hpp>
#include <yaml-cpp/yaml.h>

#include "logging.h"
#include "platform/builtin.h"
#include "util/strings.h"

namespace hx {
namespace {

using BoolRef = bool& (*)(HxConfig&);
using IntRef = int& (*)(HxConfig&);
using DoubleRef = double& (*)(HxConfig&);
using StringRef = std::string& (*)(HxConfig&);
using ListRef = std::vector<std::string>& (*)(HxConfig&);

// One configuration field: its dotted YAML key and a plain function pointer that returns a
// reference to the matching member. The variant's alternative records the member's type, so
// std::visit can choose the conversion and merge rule for that type.
struct FieldDef {
  std::string_view yaml;
  std::variant<BoolRef, IntRef, DoubleRef, StringRef, ListRef> ref;
};

// The unary plus turns the capture-free lambda into a function pointer, and "-> auto&" makes it
// return a reference to the member itself. Together these select the exactly matching alternative
// of the variant.
#define HX_F(member, path) FieldDef{path, +[](HxConfig& c) -> auto& { return c.member; }}

// The one table of the record's fields, in record order: it drives YAML
// loading, the overlay on the defaults and the names templates see.
const FieldDef kFields[] = {
    HX_F(site.production, "site.production"),
    HX_F(site.listen, "site.listen"),
    HX_F(site.base_url, "site.baseURL"),
    HX_F(site.title, "site.title"),
    HX_F(site.site_icon.path, "site.siteIcon.path"),
    HX_F(site.site_icon.type, "site.siteIcon.type"),
    HX_F(site.site_shortcut_icon, "site.siteShortcutIcon"),
    HX_F(site.site_apple_icon, "site.siteAppleIcon"),
    HX_F(site.site_logo, "site.siteLogo"),
    HX_F(site.top_refresh, "site.topRefresh"),
    HX_F(site.login_cookie_name, "site.loginCookieName"),
    HX_F(site.login_cookie_age, "site.loginCookieAge"),
    HX_F(site.session_expire, "site.sessionExpire"),
    HX_F(site.user_agreement_resource, "site.userAgreementResource"),
    HX_F(site.policy_resource, "site.policyResource"),
    HX_F(site.frame_template, "site.frameTemplate"),
    HX_F(site.footer_template, "site.footerTemplate"),
    HX_F(site.top_menu_id, "site.topMenuId"),
    HX_F(site.fixed_menu_id, "site.fixedMenuId"),
    HX_F(site.default_community_logo, "site.defaultCommunityLogo"),
    HX_F(site.default_user_photo, "site.defaultUserPhoto"),
    HX_F(site.welcome_title, "site.welcomeTitle"),
    HX_F(site.welcome_message, "site.welcomeMessage"),
    HX_F(site.top_posts_title, "site.topPostsTitle"),
    HX_F(site.ip_resolver, "site.ipResolver"),
    HX_F(site.rate_limit.rate, "site.rateLimit.rate"),
    HX_F(site.rate_limit.burst, "site.rateLimit.burst"),
    HX_F(site.rate_limit.expire_minutes, "site.rateLimit.expireMinutes"),
    HX_F(database.driver, "database.driver"),
    HX_F(database.host_name, "database.hostName"),
    HX_F(database.user, "database.user"),
    HX_F(database.password, "database.password"),
    HX_F(database.database_name, "database.databaseName"),
    HX_F(database.pooling.max_open, "database.pooling.maxOpen"),
    HX_F(database.pooling.max_idle, "database.pooling.maxIdle"),
    HX_F(database.pooling.max_idle_time, "database.pooling.maxIdleTime"),
    HX_F(database.pooling.max_lifetime, "database.pooling.maxLifetime"),
    HX_F(defaults.language, "defaults.language"),
    HX_F(defaults.time_zone, "defaults.timezone"),
    HX_F(email.host, "email.host"),
    HX_F(email.port, "email.port"),
    HX_F(email.tls, "email.tls"),
    HX_F(email.auth_type, "email.authType"),
    HX_F(email.user, "email.user"),
    HX_F(email.password, "email.password"),
    HX_F(email.mail_from_addr, "email.mailFromAddr"),
    HX_F(email.mail_from_name, "email.mailFromName"),
    HX_F(email.signature, "email.signature"),
    HX_F(email.disclaimer, "email.disclaimer"),
    HX_F(logging.log_file, "logging.logFile"),
    HX_F(logging.max_log_size, "logging.maxLogSize"),
    HX_F(logging.keep_log_files, "logging.keepLogFiles"),
    HX_F(logging.keep_compressed_log_files, "logging.keepCompressedLogFiles"),
    HX_F(logging.log_level, "logging.logLevel"),
    HX_F(rendering.cookie_key, "rendering.cookiekey"),
    HX_F(rendering.country_list.prioritize, "rendering.countryList.prioritize"),
    HX_F(rendering.ostrel_compatible_image_urls, "rendering.ostrelCompatibleImageURLs"),
    HX_F(rendering.panic_recovery.stack_data_size, "rendering.panicRecovery.stackDataSize"),
    HX_F(resources.view_template_dir, "resources.viewTemplateDir"),
    HX_F(resources.dialog_template_dir, "resources.dialogTemplateDir"),
    HX_F(resources.email_template_dir, "resources.emailTemplateDir"),
    HX_F(resources.external_content_path, "resources.externalContentPath"),
    HX_F(resources.external_resource_path, "resources.externalResourcePath"),
    HX_F(resources.external_menu_definitions, "resources.externalMenuDefinitions"),
    HX_F(resources.external_message_definitions, "resources.externalMessageDefinitions"),
    HX_F(posting.external_dictionary, "posting.externalDictionary"),
    HX_F(posting.uploads.max_size, "posting.uploads.maxSize"),
    HX_F(posting.uploads.no_compress_types, "posting.uploads.noCompressTypes"),
    HX_F(tuning.worker_tasks, "tuning.workerTasks"),
    HX_F(tuning.timeouts.http_read, "tuning.timeouts.httpRead"),
    HX_F(tuning.timeouts.http_write, "tuning.timeouts.httpWrite"),
    HX_F(tuning.timeouts.http_idle, "tuning.timeouts.httpIdle"),
    HX_F(tuning.timeouts.page_execute, "tuning.timeouts.pageExecute"),
    HX_F(tuning.timeouts.page_render, "tuning.timeouts.pageRender"),
    HX_F(tuning.queues.audit_writes, "tuning.queues.auditWrites"),
    HX_F(tuning.queues.context_recycle, "tuning.queues.contextRecycle"),
    HX_F(tuning.queues.email_recycle, "tuning.queues.emailRecycle"),
    HX_F(tuning.queues.email_send, "tuning.queues.emailSend"),
    HX_F(tuning.queues.ip_bans, "tuning.queues.ipBans"),
    HX_F(tuning.queues.worker_tasks, "tuning.queues.workerTasks"),
    HX_F(tuning.caches.ads, "tuning.caches.ads"),
    HX_F(tuning.caches.communities, "tuning.caches.communities"),
    HX_F(tuning.caches.community_props, "tuning.caches.communityProps"),
    HX_F(tuning.caches.conferences, "tuning.caches.conferences"),
    HX_F(tuning.caches.conference_props, "tuning.caches.conferenceProps"),
    HX_F(tuning.caches.contact_info, "tuning.caches.contactInfo"),
    HX_F(tuning.caches.members, "tuning.caches.members"),
    HX_F(tuning.caches.menus, "tuning.caches.menus"),
    HX_F(tuning.caches.services, "tuning.caches.services"),
    HX_F(tuning.caches.users, "tuning.caches.users"),
    HX_F(tuning.caches.user_props, "tuning.caches.userProps"),
};
#undef HX_F

// Template names: each segment with its first letter upper-cased, except
// for four keys with names of their own.
std::string TemplateName(std::string_view yaml) {
  // Keys whose capitals cannot be derived from the first letter alone. For example,
  // "site.ipResolver" becomes "Site.IPResolver", while "site.baseURL" becomes "Site.BaseURL" by
  // the general rule.
  static const std::unordered_map<std::string_view, std::string_view> kSpecial = {
      {"ipResolver", "IPResolver"}, {"timezone", "TimeZone"}, {"cookiekey", "CookieKey"}, {"ipBans", "IPBans"}};
  std::string out;
  for (const auto& seg : Split(yaml, '.')) {
    if (!out.empty()) out += '.';
    if (auto it = kSpecial.find(seg); it != kSpecial.end()) {
      out += it->second;
    } else {
      std::string s = seg;
      // Only an ASCII lower-case first letter is raised. Other characters, and the rest of the
      // segment, are kept as written.
      if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
      out += s;
    }
  }
  return out;
}

// The names are built once, on first use, in kFields order, so index i of this list names
// kFields[i].
const std::vector<std::string>& TemplateNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& f : kFields) v.push_back(TemplateName(f.yaml));
    return v;
  }();
  return names;
}

// The process-wide state. SetupConfig fills it at start-up and SetGlobalConfigForTesting replaces
// all three together. The accessors hand out references to these objects.
HxConfig g_config;
HxCLI g_cli;
HxConfigComputed g_computed;

// The process exits with code 2 after the message goes to both the log and stderr.
[[noreturn]] void Stop(const std::string& message) {
  // A configuration fault ends the process at start-up with the message.
  log::Write(log::Level::Panic, message);
  std::cerr << "panic: " << message << std::endl;
  std::exit(2);
}

}  // namespace

// A relative path is joined onto the directory of the loaded file. For example, with base_dir
// "/srv/conf" the path "views" becomes "/srv/conf/views". The path comes back unchanged if it is
// empty, already absolute, or if no file was loaded and base_dir is empty.
std::string HxConfig::ExPath(const std::string& path) const {
  if (path.empty() || base_dir.empty() || std::filesystem::path(path).is_absolute()) return path;
  return (std::filesystem::path(base_dir) / path).string();
}

const HxConfig& GlobalConfig() { return g_config; }
const HxCLI& CommandLine() { return g_cli; }
const HxConfigComputed& GlobalComputedConfig() { return g_computed; }

void SetGlobalConfigForTesting(HxConfig c, HxCLI cli, HxConfigComputed computed) {
  g_config = std::move(c);
  g_cli = std::move(cli);
  g_computed = std::move(computed);
}

void ForEachConfigField(const HxConfig& c,
                        const std::function<void(std::string_view, std::string_view, const ConfigValue&)>& fn) {
  auto& mc = const_cast<HxConfig&>(c);  // the accessors only read here
  const auto& names = TemplateNames();
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const auto& f = kFields[i];
    // An int field is widened to std::int64_t for ConfigValue. Every other field type is passed
    // through as it is.
    ConfigValue v = std::visit(
        [&](auto ref) -> ConfigValue {
          auto& x = ref(mc);
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, int>)
            return static_cast<std::int64_t>(x);
          else
            return x;
        },
        f.ref);
    // The callback gets the YAML key, the template name at the same index, and the value.
    fn(f.yaml, names[i], v);
  }
}

Result<HxConfig> ParseConfigYaml(std::string_view yaml_text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& e) {
    return Fail("{}", e.what());
  }
  HxConfig c;
  // An empty document yields a default-constructed record. Any other document must be a map of
  // sections.
  if (!root || root.IsNull()) return c;
  if (!root.IsMap()) return Fail("the configuration is not a map of sections");
  for (const auto& f : kFields) {
    YAML::Node n = root;
    bool found = true;
    for (const auto& seg : Split(f.yaml, '.')) {
      if (!n.IsMap()) {
        found = false;
        break;
      }
      // Each segment of the dotted key is looked up in turn. A missing key, or a step into
      // something that is not a map, skips the field and leaves it at its default.
      YAML::Node next = n[seg];
      if (!next) {
        found = false;
        break;
      }
      // reset rebinds n to the child. Assigning with = would instead write the child's value into
      // the node n refers to, which changes the loaded tree.
      n.reset(next);
    }
    // An explicit null value counts as absent.
    if (!found || n.IsNull()) continue;
    try {
      std::visit(
          [&](auto ref) {
            auto& x = ref(c);
            using X = std::decay_t<decltype(x)>;
            // yaml-cpp converts the node to the field's own type. Text that cannot be converted
            // throws, and the error names the key.
            x = n.as<X>();
          },
          f.ref);
    } catch (const YAML::Exception& e) {
      return Fail("key {}: {}", f.yaml, e.what());
    }
  }
  return c;
}

const HxConfig& DefaultConfig() {
  // The defaults are parsed once, on first use, from the built-in resource. If they are missing or
  // do not parse, the process stops, because nothing can run without them.
  static const HxConfig d = [] {
    auto text = builtin::Find("config/defaults.yaml");
    if (!text) Stop("built-in configuration defaults are missing");
    auto r = ParseConfigYaml(*text);
    if (!r) Stop(r.error().What());
    return *r;
  }();
  return d;
}

// Builds each field from the loaded file and the defaults, by type. A file can therefore never set
// an int to 0, a double to about 0, or a string to empty, since those values fall back to the
// default.
HxConfig OverlayConfig(const HxConfig& loaded, const HxConfig& defaults) {
  HxConfig out;
  auto& l = const_cast<HxConfig&>(loaded);
  auto& d = const_cast<HxConfig&>(defaults);
  for (const auto& f : kFields) {
    std::visit(
        [&](auto ref) {
          auto& dst = ref(out);
          const auto& lv = ref(l);
          const auto& dv = ref(d);
          using X = std::decay_t<decltype(dst)>;
          if constexpr (std::is_same_v<X, bool>) {
            // For example, if the default is true, a file value of false still gives true.
            dst = dv || lv;  // a file can switch a flag on, never off
          } else if constexpr (std::is_same_v<X, int>) {
            // A file value of 0 counts as unset, so the default is used.
            dst = lv != 0 ? lv : dv;
          } else if constexpr (std::is_same_v<X, double>) {
            // A value within 1e-9 of zero counts as unset.
            dst = std::fabs(lv) <= 1e-9 ? dv : lv;
          } else if constexpr (std::is_same_v<X, std::string>) {
            dst = lv.empty() ? dv : lv;
          } else {
            // A list starts from the defaults, and each file entry not already present is added in
            // the order given. For example, defaults {"a","b"} with file {"b","c"} give
            // {"a","b","c"}.
            dst = dv;
            for (const auto& s : lv)
              if (std::find(dst.begin(), dst.end(), s) == dst.end()) dst.push_back(s);
          }
        },
        f.ref);
  }
  // base_dir is not in kFields, so it is copied by hand. Without it, ExPath would stop resolving
  // paths against the file's directory.
  out.base_dir = loaded.base_dir;
  return out;
}

CliOutcome ParseCommandLine(int argc, const char* const* argv) {
  CliOutcome out;
  HxCLI& cli = out.cli;
  CLI::App app{"Hexmoor Web Communities System", "hexmoor"};
  app.footer(
      "Hexmoor 0.2.1. Copyright (c) the Hexmoor developers.\n"
      "This program comes with ABSOLUTELY NO WARRANTY; it is free software, and you are\n"
      "welcome to redistribute it under the terms of its license.");
  app.set_version_flag("--version", "Hexmoor 0.2.1");
  // A wrong argument shows the whole usage with the error under it.
  app.failure_message(CLI::FailureMessage::help);
  app.add_option("-C,--config", cli.ConfigFile, "Location of the configuration file.")->envname("HEXMOOR_CONFIG");
  app.add_flag("-D,--debug", cli.Debug, "Force Hexmoor to run in debug mode.")->envname("HEXMOOR_DEBUG");
  app.add_option("-L,--level,--loglevel", cli.LogLevel, "Set the log level for the server.")
      ->envname("HEXMOOR_LOG_LEVEL");
  app.add_flag("-P,--production", cli.Production, "Force Hexmoor to run in production mode.")
      ->envname("HEXMOOR_PROD");
  app.add_option("-S,--mail-tls", cli.MailTLS, "The TLS setting for mail connections ('none' or 'starttls')")
      ->envname("HEXMOOR_MAIL_TLS");
  app.add_option("-U,--mail-user", cli.MailUser, "User name to use with the mail server")
      ->envname("HEXMOOR_MAIL_USER");
  app.add_option("-W,--mail-password", cli.MailPassword, "Password to use with the mail server")
      ->envname("HEXMOOR_MAIL_PASSWORD");
  app.add_option("-a,--mail-authtype", cli.MailAuthType, "The SMTP authentication type ('none' or 'plain')")
      ->envname("HEXMOOR_MAIL_AUTHTYPE");
  app.add_option("-d,--database-name", cli.DatabaseName, "Database name to use on the database server.")
      ->envname("HEXMOOR_DATABASE_NAME");
  app.add_option("-l,--listen", cli.Listen, "The local address and port for Hexmoor to listen on.")
      ->envname("HEXMOOR_LISTEN");
  app.add_option("-m,--mail-host", cli.MailHost, "The SMTP mail host to use to send messages.")
      ->envname("HEXMOOR_MAIL_HOST");
  app.add_option("-o,--mail-port", cli.MailPort, "The SMTP port to connect to.")->envname("HEXMOOR_MAIL_PORT");
  app.add_option("-p,--database-password", cli.DatabasePassword, "Password for the database server.")
      ->envname("HEXMOOR_DATABASE_PASSWORD");
  app.add_option("-t,--database-host", cli.DatabaseHost, "Hostname for the database server.")
      ->envname("HEXMOOR_DATABASE_HOST");
  app.add_option("-u,--database-user", cli.DatabaseUser, "User name for the database server.")
      ->envname("HEXMOOR_DATABASE_USER");
  app.add_flag("--debug-panic", cli.DebugPanic,
               "Development only: do not recover from panics in the HTTP layer and page handlers.");
  app.add_flag("--buggy-attachments", cli.BuggyAttachments,
               "Some attachments may be buggy - truncate data if necessary");
  // For --help, --version and parse errors, CLI11 throws a ParseError. app.exit writes the text
  // for it and returns the exit code, which is 0 for help and version. A normal run leaves
  // exit_code empty.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream os, es;
    int code = app.exit(e, os, es);
    out.exit_code = code;
    out.output = os.str() + es.str();
  }
  return out;
}

std::optional<std::filesystem::path> LocateConfigFile(const std::string& given) {
  // A path counts only if it opens for reading and is not a directory.
  auto readable = [](const std::filesystem::path& p) {
    std::ifstream f(p);
    return f.good() && !std::filesystem::is_directory(p);
  };
  // A given path that cannot be read is passed over silently, and the search moves on to the
  // standard place.
  if (!given.empty() && readable(given)) return std::filesystem::path(given);
  // The standard place: $PROGRAMDATA/hexmoor/hexmoor.yaml; where that
  // variable is unset (the usual case here), the system's configuration
  // directory takes its place.
  const char* pd = std::getenv("PROGRAMDATA");
  std::filesystem::path base = (pd && *pd) ? std::filesystem::path(pd) : std::filesystem::path("/etc");
  auto std_place = base / "hexmoor" / "hexmoor.yaml";
  if (readable(std_place)) return std_place;
  return std::nullopt;
}

Result<> ValidateConfig(const HxConfig& c) {
  // The IP resolver name must be one of validIPResolvers.
  if (std::find(validIPResolvers.begin(), validIPResolvers.end(), c.site.ip_resolver) == validIPResolvers.end())
    return Fail("invalid IP resolver name \"{}\"", c.site.ip_resolver);
  if (c.database.pooling.max_open < 0) return Fail("maximum database connections must not be less than zero");
  // Zero is allowed but means no limit, so it only draws a warning. A negative value is refused.
  if (c.database.pooling.max_open == 0)
    log::Warn("WARNING: database connections unlimited - server may crash under heavy load");
  if (c.database.pooling.max_idle < 0) return Fail("maximum idle database connections must not be less than zero");
  return {};
}

namespace {

// Parses a size given in text, such as a byte count with a unit, and refuses anything above max.
// The cast to std::int32_t is safe only because every caller passes a max that fits.
Result<std::int32_t> SizeField(const std::string& text, const char* key, std::uint64_t max) {
  auto r = ParseByteSize(text);
  if (!r) return std::unexpected(r.error());
  if (*r > max) return Fail("{} of {} is too large (at most {} bytes)", key, text, max);
  return static_cast<std::int32_t>(*r);
}

}  // namespace

Result<HxConfigComputed> ComputeConfig(const HxConfig& c, const HxCLI& cli) {
  HxConfigComputed r;
  // --debug wins over --production. With neither flag, debug mode is the opposite of
  // site.production.
  r.DebugMode = cli.Debug ? true : cli.Production ? false : !c.site.production;
  // A non-empty command-line or environment value beats the file's value.
  auto pick = [](const std::string& a, const std::string& b) { return a.empty() ? b : a; };
  r.LogLevel = pick(cli.LogLevel, c.logging.log_level);
  r.Listen = pick(cli.Listen, c.site.listen);
  r.DatabaseHost = pick(cli.DatabaseHost, c.database.host_name);
  r.DatabaseUser = pick(cli.DatabaseUser, c.database.user);
  r.DatabasePassword = pick(cli.DatabasePassword, c.database.password);
  r.DatabaseName = pick(cli.DatabaseName, c.database.database_name);
  r.MailHost = pick(cli.MailHost, c.email.host);
  r.MailTLS = pick(cli.MailTLS, c.email.tls);
  r.MailAuthType = pick(cli.MailAuthType, c.email.auth_type);
  r.MailUser = pick(cli.MailUser, c.email.user);
  r.MailPassword = pick(cli.MailPassword, c.email.password);
  // A port of 0 from the command line means it was not given.
  r.MailPort = cli.MailPort != 0 ? cli.MailPort : c.email.port;
  r.DatabaseDriver = c.database.driver;
  auto stack = SizeField(c.rendering.panic_recovery.stack_data_size, "rendering.panicRecovery.stackDataSize",
                         std::numeric_limits<std::int32_t>::max());
  if (!stack) return std::unexpected(stack.error());
  r.PanicRecoveryStack = *stack;
  // Attachments are stored in MEDIUMBLOB columns.
  auto upload = SizeField(c.posting.uploads.max_size, "posting.uploads.maxSize", 16 * 1024 * 1024 - 1);
  if (!upload) return std::unexpected(upload.error());
  r.UploadMaxSize = *upload;
  r.UploadNoCompress = {c.posting.uploads.no_compress_types.begin(), c.posting.uploads.no_compress_types.end()};
  return r;
}

void SetupConfig(int argc, char** argv) {
  auto outcome = ParseCommandLine(argc, argv);
  // exit_code is set only when parsing stopped early. Help and version output, with code 0, goes
  // to stdout; errors go to stderr.
  if (outcome.exit_code) {
    auto& os = *outcome.exit_code == 0 ? std::cout : std::cerr;
    os << outcome.output;
    os.flush();
    std::exit(*outcome.exit_code);
  }
  // The command line is stored first, since LocateConfigFile needs its config path and
  // ComputeConfig its overrides.
  g_cli = outcome.cli;
  if (g_cli.BuggyAttachments)
    log::Warn("WARNING: --buggy-attachments flag set - NOT recommended for production usage");

  if (auto file = LocateConfigFile(g_cli.ConfigFile)) {
    log::Info("SetupConfig(): using config file {}", file->string());
    std::ifstream f(*file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    // A read that failed for a reason other than reaching the end of the file stops start-up.
    if (!f.good() && !f.eof()) Stop(fmt::format("unable to load configuration file {}: read error", file->string()));
    auto loaded = ParseConfigYaml(ss.str());
    if (!loaded) Stop(fmt::format("unable to load configuration file {}: {}", file->string(), loaded.error().What()));
    // The file's absolute directory becomes base_dir, so relative paths in the file resolve
    // against where the file is and not against the working directory.
    loaded->base_dir = std::filesystem::absolute(*file).parent_path().string();
    g_config = OverlayConfig(*loaded, DefaultConfig());
  } else {
    log::Info("SetupConfig(): using default configs only");
    g_config = DefaultConfig();
    // With no file loaded, base_dir is cleared, so ExPath leaves relative paths unchanged.
    g_config.base_dir.clear();
  }
  // Validation runs on the merged record, so a bad value from either the file or the defaults
  // stops start-up before any computed values are set.
  if (auto v = ValidateConfig(g_config); !v) Stop(v.error().What());
  auto computed = ComputeConfig(g_config, g_cli);
  if (!computed) Stop(computed.error().What());
  g_computed = std::move(*computed);
}

}  // namespace hx
