// Caps the size of any file this process writes for one test (the
// resource limit every process has, which binds the superuser too), so that
// a write fails half way with "file too large" as on a full disk. The old
// limit and signal disposition come back when it goes out of scope. The cap
// is process-wide: hold it only while no other thread writes.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace zorvik::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    // Past the cap the kernel raises SIGXFSZ, which would end the process;
    // ignored, the write fails with EFBIG instead.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_limit_{};
  sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace zorvik::testing
