// The rotating log file: a size-triggered rotation keeping `keep` plain and
// `keep_compressed` gzip-compressed older files ("<path>.1" newest ...
// "<path>.<keep+1>.gz" ...). All operations take the file's own lock, so
// writers wait while a rotation is under way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "logging.h"
#include "util/error.h"

namespace hx::log {

class HxLogFile : public Sink {
 public:
  HxLogFile(std::uint64_t max_size, int keep, int keep_compressed)
      : max_size_(max_size), keep_(keep), keep_compressed_(keep_compressed) {}
  ~HxLogFile() override;

  Result<> Open(const std::string& path);
  Result<std::size_t> Write(std::string_view bytes);
  void Close();
  // Rotates when the file has reached its size limit. A failure is written
  // straight to standard error (never through the logger, whose output is
  // this file) and logging goes on in the reopened file.
  void TryRotate();

  void WriteLine(std::string_view line) override { (void)Write(line); }
  std::uint64_t CurrentSize() {
    std::lock_guard lk(mu_);
    return cur_size_;
  }

 private:
  Result<> RotateLocked();
  Result<> OpenForAppendLocked();

  std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::uint64_t cur_size_ = 0;
  std::uint64_t max_size_;
  std::string path_;
  int keep_;
  int keep_compressed_;
};

inline constexpr std::uint64_t DEFAULT_MAXLOG = 16777216;

}  // namespace hx::log
