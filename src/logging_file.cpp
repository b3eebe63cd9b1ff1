/*
 * Implements the rotating log file and the process's log set-up. HxLogFile guards its FILE*, size
 * count and path with one mutex. Open and TryRotate compare the size with the limit and call
 * RotateLocked, which shifts the numbered copies, gzips or drops the plain copy pushed past keep_,
 * and reopens the base path for appending. SetupLogging reads the configuration and, when a log
 * file is set and debug mode is off, installs an HxLogFile as the logger's sink and starts a
 * thread that calls TryRotate every ten seconds. The returned closing function detaches the sink,
 * stops and joins that thread, then closes the file.
 */
#include "logging_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "config/config.h"
#include "util/context.h"
#include "util/strings.h"

namespace hx::log {
namespace fs = std::filesystem;

namespace {

// Names of numbered copies: Plain("hx.log", 2) is "hx.log.2" and Gz("hx.log", 4) is "hx.log.4.gz".
std::string Plain(const std::string& p, int n) { return fmt::format("{}.{}", p, n); }
std::string Gz(const std::string& p, int n) { return fmt::format("{}.{}.gz", p, n); }

// symlink_status makes a dangling symlink count as present; a status error yields a not-found
// status, so the answer is false.
bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A missing source is not an error, so a numbered series with gaps can still be shifted; any other
// failure stops the rotation and leaves the copies already moved where they are.
Result<> RenameIfExists(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
    return Fail("rename {} {}: {}", from, to, std::strerror(errno));
  return {};
}

// Compresses from into to, which is created with mode 0600 and truncated. On a read, write or
// close failure the partial output is removed; the source is left for the caller to delete.
Result<> GzipFile(const std::string& from, const std::string& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) return Fail("open {}: {}", from, std::strerror(errno));
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fclose(in);
    return Fail("open {}: {}", to, std::strerror(errno));
  }
  gzFile gz = gzdopen(fd, "wb");
  if (!gz) {
    ::close(fd);
    std::fclose(in);
    return Fail("gzip {}: cannot start", to);
  }
  char buf[65536];
  bool ok = true;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    // gzwrite returns the number of uncompressed bytes taken, so any value other than n counts as
    // failure.
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  ok = ok && !std::ferror(in);
  std::fclose(in);
  // gzclose flushes the compressed tail and closes fd, so its result decides success as well.
  if (gzclose(gz) != Z_OK) ok = false;
  if (!ok) {
    std::remove(to.c_str());
    return Fail("gzip {}: write failed", to);
  }
  return {};
}

}  // namespace

HxLogFile::~HxLogFile() { Close(); }

// Caller holds mu_. O_APPEND puts every write at the end of the file; the mode 0600 applies only
// when the file is created.
Result<> HxLogFile::OpenForAppendLocked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open {}: {}", path_, std::strerror(errno));
  // If fdopen fails no FILE owns the descriptor yet, so it is closed here.
  file_ = fdopen(fd, "a");
  if (!file_) {
    ::close(fd);
    return Fail("open {}: {}", path_, std::strerror(errno));
  }
  return {};
}

// A missing file is accepted when its directory exists (size 0); a missing directory fails with
// "file does not exist". A file already at or over max_size_ is rotated before opening, so a
// 100-byte file with a limit of 50 becomes "<path>.1" and writing starts in an empty file.
Result<> HxLogFile::Open(const std::string& path) {
  std::lock_guard lk(mu_);
  path_ = path;
  file_ = nullptr;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    cur_size_ = static_cast<std::uint64_t>(st.st_size);
  } else if (errno == ENOENT) {
    fs::path dir = fs::path(path).parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return Fail("file does not exist");
    cur_size_ = 0;
  } else {
    return Fail("stat {}: {}", path, std::strerror(errno));
  }
  if (cur_size_ >= max_size_) {
    if (auto r = RotateLocked(); !r) return r;
    cur_size_ = 0;
  }
  return OpenForAppendLocked();
}

// Flushes after each write so the file on disk is current. cur_size_ grows by the bytes actually
// written, even when the write comes up short.
Result<std::size_t> HxLogFile::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  if (!file_) return Fail("log file is closed");
  size_t n = std::fwrite(bytes.data(), 1, bytes.size(), file_);
  std::fflush(file_);
  cur_size_ += n;
  if (n != bytes.size()) return Fail("write {}: short write", path_);
  return n;
}

void HxLogFile::Close() {
  std::lock_guard lk(mu_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

// Does nothing below the size limit.
void HxLogFile::TryRotate() {
  std::lock_guard lk(mu_);
  if (cur_size_ < max_size_) return;
  bool was_open = file_ != nullptr;
  if (auto r = RotateLocked(); !r) {
    // Straight to standard error: the logger's output is this very file and
    // its lock is held here.
    std::cerr << FormatLine(Level::Error, fmt::format("log rotation failed: {}", r.error().What()), {});
    // RotateLocked can fail after it has closed the file; the base path is then reopened and its
    // real size re-read, so the size stays over the limit and the next check tries again.
    if (was_open && !file_) {
      if (OpenForAppendLocked()) {
        struct stat st {};
        cur_size_ = ::stat(path_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      }
    }
  }
}

// Caller holds mu_. With keep_ 3 and keep_compressed_ 3: .3→.4, .2→.3, .1→.2, base→.1; then
// .6.gz→.7.gz, .5.gz→.6.gz, .4.gz→.5.gz and .7.gz removed; then .4 is gzipped to .4.gz and
// deleted. With both counts 0 nothing happens and the file keeps growing.
Result<> HxLogFile::RotateLocked() {
  if (keep_ == 0 && keep_compressed_ == 0) return {};
  bool was_open = file_ != nullptr;
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  // Runs from the highest number down so no rename lands on a copy that has not moved yet.
  for (int n = keep_; n >= 1; --n)
    if (auto r = RenameIfExists(Plain(path_, n), Plain(path_, n + 1)); !r) return r;
  if (auto r = RenameIfExists(path_, Plain(path_, 1)); !r) return r;
  if (keep_compressed_ > 0) {
    for (int n = keep_ + keep_compressed_; n >= keep_ + 1; --n)
      if (auto r = RenameIfExists(Gz(path_, n), Gz(path_, n + 1)); !r) return r;
    std::string extra = Gz(path_, keep_ + keep_compressed_ + 1);
    if (Exists(extra)) std::remove(extra.c_str());
  }
  // With keep_compressed_ 0 the copy pushed past keep_ is deleted; with keep_ 0 that copy is
  // "<path>.1", gzipped to "<path>.1.gz".
  std::string fallen = Plain(path_, keep_ + 1);
  if (Exists(fallen)) {
    if (keep_compressed_ > 0) {
      if (auto r = GzipFile(fallen, Gz(path_, keep_ + 1)); !r) return r;
    }
    std::remove(fallen.c_str());
  }
  // Reopens only a file that was open before; during Open, file_ is null and Open does the opening
  // itself.
  if (was_open) {
    if (auto r = OpenForAppendLocked(); !r) return r;
    cur_size_ = 0;
  }
  return {};
}

std::function<void()> SetupLogging() {
  const auto& computed = GlobalComputedConfig();
  const auto& cfg = GlobalConfig();
  Level level;
  if (auto l = ParseLevel(computed.LogLevel)) {
    level = *l;
  } else {
    // Reported through the sink and level in force before this set-up.
    Err("default log level not valid: {} ({})", computed.LogLevel,
        fmt::format("not a valid log level: \"{}\"", computed.LogLevel));
    level = Level::Error;
  }
  // Debug mode raises the level to debug unless trace was chosen, and also keeps the output off
  // the log file.
  if (computed.DebugMode && level != Level::Trace) level = Level::Debug;

  std::shared_ptr<HxLogFile> file;
  if (!computed.DebugMode && !cfg.logging.log_file.empty()) {
    std::uint64_t max_size = DEFAULT_MAXLOG;
    // An unparseable size is reported and DEFAULT_MAXLOG is used.
    if (auto s = ParseByteSize(cfg.logging.max_log_size)) {
      max_size = *s;
    } else {
      Err("invalid value for max log size: {} ({})", cfg.logging.max_log_size, s.error().What());
    }
    file = std::make_shared<HxLogFile>(max_size, cfg.logging.keep_log_files, cfg.logging.keep_compressed_log_files);
    if (auto r = file->Open(cfg.logging.log_file); !r) {
      Err("**** failed to open hxlog: {} - logs will go to stdout", r.error().What());
      file.reset();
    }
  }
  // Without a file the logger writes to standard output and there is nothing to close.
  if (!file) {
    SetSink(nullptr);
    SetLevel(level);
    return [] {};
  }
  SetSink(file);
  SetLevel(level);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The thread keeps its own reference to the file and checks for rotation every ten seconds until
  // cancel is called.
  std::thread scanner([file, ctx = ctx] {
    // logScanner: check the size every LOG_ROTATE_INTERVAL.
    while (!ctx.WaitFor(std::chrono::seconds(10))) file->TryRotate();
  });
  auto holder = std::make_shared<std::thread>(std::move(scanner));
  // The sink is detached first so no new lines reach the file; the thread is stopped and joined
  // before Close so no rotation runs after it.
  return [file, cancel = cancel, holder] {
    SetSink(nullptr);
    cancel();
    if (holder->joinable()) holder->join();
    file->Close();
  };
}

}  // namespace hx::log
