// The configuration: the record read from one YAML file laid over the
// built-in defaults, the parsed command line, and the effective settings in
// which command-line and environment values win over the file. The three
// process-wide records are written once by SetupConfig() at start-up, before
// any other thread starts, and are read-only afterwards (no lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace hx {

struct HxConfig {
  struct Site {
    bool production = false;
    std::string listen, base_url, title;
    struct {
      std::string path, type;
    } site_icon;
    std::string site_shortcut_icon, site_apple_icon, site_logo;
    int top_refresh = 0;
    std::string login_cookie_name;
    int login_cookie_age = 0;
    std::string session_expire, user_agreement_resource, policy_resource, frame_template,
        footer_template, top_menu_id, fixed_menu_id, default_community_logo, default_user_photo,
        welcome_title, welcome_message, top_posts_title, ip_resolver;
    struct {
      double rate = 0;
      int burst = 0;
      int expire_minutes = 0;
    } rate_limit;
  } site;
  struct Database {
    std::string driver, host_name, user, password, database_name;
    struct {
      int max_open = 0, max_idle = 0, max_idle_time = 0, max_lifetime = 0;
    } pooling;
  } database;
  struct Defaults {
    std::string language, time_zone;
  } defaults;
  struct Email {
    std::string host;
    int port = 0;
    std::string tls, auth_type, user, password, mail_from_addr, mail_from_name, signature, disclaimer;
  } email;
  struct Logging {
    std::string log_file, max_log_size;
    int keep_log_files = 0, keep_compressed_log_files = 0;
    std::string log_level;
  } logging;
  struct Rendering {
    std::string cookie_key;
    struct {
      std::string prioritize;
    } country_list;
    bool ostrel_compatible_image_urls = false;
    struct {
      std::string stack_data_size;
    } panic_recovery;
  } rendering;
  struct Resources {
    std::string view_template_dir, dialog_template_dir, email_template_dir, external_content_path,
        external_resource_path, external_menu_definitions, external_message_definitions;
  } resources;
  struct Posting {
    std::string external_dictionary;
    struct {
      std::string max_size;
      std::vector<std::string> no_compress_types;
    } uploads;
  } posting;
  struct Tuning {
    int worker_tasks = 0;
    struct {
      int http_read = 0, http_write = 0, http_idle = 0, page_execute = 0, page_render = 0;
    } timeouts;
    struct {
      int audit_writes = 0, context_recycle = 0, email_recycle = 0, email_send = 0, ip_bans = 0,
          worker_tasks = 0;
    } queues;
    struct {
      int ads = 0, communities = 0, community_props = 0, conferences = 0, conference_props = 0,
          contact_info = 0, members = 0, menus = 0, services = 0, users = 0, user_props = 0;
    } caches;
  } tuning;

  // Directory of the configuration file that was loaded ("" with defaults only).
  std::string base_dir;

  // Resolves a path named in the configuration against base_dir: unchanged
  // when empty, when base_dir is empty, or when absolute.
  std::string ExPath(const std::string& path) const;
};

struct HxCLI {
  std::string ConfigFile;
  bool Debug = false;
  std::string LogLevel;
  bool Production = false;
  std::string MailTLS, MailUser, MailPassword, MailAuthType, DatabaseName, Listen, MailHost;
  int MailPort = 0;
  std::string DatabasePassword, DatabaseHost, DatabaseUser;
  bool DebugPanic = false;
  bool BuggyAttachments = false;
};

struct HxConfigComputed {
  bool DebugMode = false;
  std::string LogLevel, Listen, DatabaseDriver, DatabaseHost, DatabaseUser, DatabasePassword,
      DatabaseName, MailHost;
  int MailPort = 0;
  std::string MailTLS, MailAuthType, MailUser, MailPassword;
  std::int32_t PanicRecoveryStack = 0;
  std::int32_t UploadMaxSize = 0;
  std::set<std::string> UploadNoCompress;
};

inline constexpr std::string_view kVersion = "0.2.1";
inline const std::vector<std::string> validIPResolvers = {"direct", "realIP", "forwardedFor"};

// The process-wide records (valid after SetupConfig).
const HxConfig& GlobalConfig();
const HxCLI& CommandLine();
const HxConfigComputed& GlobalComputedConfig();

// Parses the command line and environment, loads and merges the file,
// validates and computes the effective settings. Help and version requests
// print and exit; every configuration error stops the process.
void SetupConfig(int argc, char** argv);

// ---- pieces, exposed for tests and tools --------------------------------

// One configuration value as templates and tools see it.
using ConfigValue = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>>;

// Visits every field in record order with its YAML path ("site.siteIcon.path")
// and its template name ("Site.SiteIcon.Path").
void ForEachConfigField(const HxConfig& c,
                        const std::function<void(std::string_view yaml_path, std::string_view template_name,
                                                 const ConfigValue& value)>& fn);

// The built-in defaults (parsed once).
const HxConfig& DefaultConfig();
// Parses YAML text into a zeroed record (unknown keys ignored).
Result<HxConfig> ParseConfigYaml(std::string_view yaml_text);
// Lays `loaded` over `defaults` by the field kinds' rules.
HxConfig OverlayConfig(const HxConfig& loaded, const HxConfig& defaults);
// Parses argv and the HEXMOOR_* environment. Help/version: the result holds
// the text to print and exit code 0 in `exit_code`.
struct CliOutcome {
  HxCLI cli;
  std::optional<int> exit_code;  // set when the process should end now
  std::string output;            // text to print before ending
};
CliOutcome ParseCommandLine(int argc, const char* const* argv);
// The configuration file to load, or nothing.
std::optional<std::filesystem::path> LocateConfigFile(const std::string& given);
// Validation and computed settings; errors carry the stop message.
Result<> ValidateConfig(const HxConfig& c);
Result<HxConfigComputed> ComputeConfig(const HxConfig& c, const HxCLI& cli);

// Installs records directly (tests, tools).
void SetGlobalConfigForTesting(HxConfig c, HxCLI cli, HxConfigComputed computed);

}  // namespace hx
