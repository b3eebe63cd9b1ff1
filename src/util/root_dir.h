// A read-only view of one directory tree from which no request can escape:
// names with "..", absolute names and symbolic links that lead outside the
// root are refused. Used for the external static content directory and other
// operator-provided folders. The view keeps an open directory handle; it is
// safe to use from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace hx {

class RootDir {
 public:
  static Result<std::shared_ptr<const RootDir>> Open(const std::string& path);
  ~RootDir();
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;

  struct File {
    std::string data;
    std::int64_t mtime = 0;  // seconds since the epoch
  };
  // Reads a regular file by its slash-separated name relative to the root.
  // Not found, a directory, or an escaping name: an error with status 404.
  Result<File> ReadFile(std::string_view name) const;
  bool Exists(std::string_view name) const;
  const std::string& path() const { return path_; }

 private:
  RootDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<int> OpenBeneath(std::string_view name) const;
  int fd_;
  std::string path_;
};

// An optional directory named in the configuration (`setting`, already
// resolved through ExPath): nothing when the setting is empty, or when the
// path cannot be examined or is not a directory (logged as "external
// <what> path ... ignored"); an error only when a usable directory fails
// to open.
Result<std::shared_ptr<const RootDir>> OpenOptionalConfiguredDir(const std::string& setting, std::string_view what);

// The external content view of the configuration (resources.externalContentPath),
// or nothing when the key is empty or the path is unusable (logged).
Result<std::shared_ptr<const RootDir>> HxOpenExternalContentPath();

}  // namespace hx
