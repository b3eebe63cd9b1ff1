/*
 * Confines file access to one directory held open as a descriptor. OpenBeneath rejects names that
 * would climb out and has the kernel resolve them beneath that descriptor. ReadFile and Exists
 * build on it, and the configured-dir helpers open a directory only when a setting names one that
 * exists.
 */
#include "util/root_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "logging.h"
#include "util/strings.h"

namespace hx {

Result<std::shared_ptr<const RootDir>> RootDir::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("open {}: {}", path, std::strerror(errno));
  return std::shared_ptr<const RootDir>(new RootDir(fd, path));
}

RootDir::~RootDir() { ::close(fd_); }

Result<int> RootDir::OpenBeneath(std::string_view name) const {
  // Every rejection and failure gives the same 404 not-found error, whether the name was refused
  // or the file is missing.
  auto not_found = [&] { return Fail(Error(fmt::format("{}: not found", name)).WithStatus(404)); };
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty() || name.find('\0') != std::string_view::npos) return not_found();
  for (const auto& seg : Split(name, '/'))
    if (seg == "..") return not_found();
  std::string rel(name);
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  // RESOLVE_BENEATH keeps every step of resolution under fd_, and O_NOFOLLOW refuses a link as the
  // final component.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, fd_, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno != ENOSYS) return not_found();
  // Kernels without openat2: walk the path one component at a time and
  // follow no links at all.
  int dir = ::dup(fd_);
  auto segs = Split(rel, '/');
  for (size_t i = 0; i < segs.size(); ++i) {
    // Empty and . segments, as in a//b/./c, are skipped.
    if (segs[i].empty() || segs[i] == ".") continue;
    bool last = i + 1 == segs.size();
    // Every component but the last must be a directory; each step closes the previous descriptor,
    // and the caller owns the one returned.
    int next = ::openat(dir, segs[i].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? 0 : O_DIRECTORY));
    ::close(dir);
    if (next < 0) return not_found();
    dir = next;
  }
  return dir;
}

Result<RootDir::File> RootDir::ReadFile(std::string_view name) const {
  auto fd = OpenBeneath(name);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(*fd);
    return Fail(Error(fmt::format("{}: not found", name)).WithStatus(404));
  }
  File f;
  f.mtime = st.st_mtime;
  f.data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < f.data.size()) {
    ssize_t n = ::read(*fd, f.data.data() + got, f.data.size() - got);
    // Stops at end of file or on a read error and keeps what was read, so a file that shrank since
    // fstat comes back short.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  f.data.resize(got);
  ::close(*fd);
  return f;
}

bool RootDir::Exists(std::string_view name) const {
  auto fd = OpenBeneath(name);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

Result<std::shared_ptr<const RootDir>> OpenOptionalConfiguredDir(const std::string& setting, std::string_view what) {
  // No setting, or a path that is missing or not a directory, yields a null pointer instead of an
  // error; only a failed open fails.
  if (setting.empty()) return std::shared_ptr<const RootDir>();
  struct stat st {};
  if (::stat(setting.c_str(), &st) != 0) {
    log::Err("external {} path \"{}\" is not valid, ignored ({})", what, setting, std::strerror(errno));
    return std::shared_ptr<const RootDir>();
  }
  if (!S_ISDIR(st.st_mode)) {
    log::Err("external {} path \"{}\" is not a directory, ignored", what, setting);
    return std::shared_ptr<const RootDir>();
  }
  return RootDir::Open(setting);
}

Result<std::shared_ptr<const RootDir>> HxOpenExternalContentPath() {
  const auto& key = GlobalConfig().resources.external_content_path;
  return OpenOptionalConfiguredDir(GlobalConfig().ExPath(key), "content");
}

}  // namespace hx
