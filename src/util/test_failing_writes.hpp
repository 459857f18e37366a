#pragma once
// Makes this process's writes into regular files fail as on a full disk, for tests of what a failed
// save leaves behind: the file size limit drops to `limit` bytes and its signal is ignored, so a
// write past the limit answers EFBIG. Pipes and terminals are not affected. Root included: the
// limit holds for every user.
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace velk::util::testing {

class FailingWrites {
 public:
  explicit FailingWrites(std::uint64_t limit = 0) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FailingWrites() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

}  // namespace velk::util::testing
