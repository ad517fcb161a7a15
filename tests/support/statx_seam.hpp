// The seam of the tests of what a walk makes of the file system's stamps:
// statx as the system's, except that a test may
// - refuse it, as an old kernel or a sandbox that does not know it refuses it;
// - shift every stamp it reads, as those of a file server whose clock runs
//   ahead of (or behind) this machine's are;
// - leave out birth times, as a file system that keeps none does (a memory
//   file system then stands for a fast one without them);
// - have it answer no earlier than a given moment of this machine's clock, as
//   a walk held up by a slow disk answers late;
// - have each answer take a while, as a slow disk's (or a busy file
//   server's) does.
// Include it in one source file of a test program: every statx of that
// program comes here, quarn's own included.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace quarn::test::statx_seam {

inline bool refuse = false;
inline long shift_seconds = 0;
inline bool no_birth = false;
inline timespec answer_from{};
inline long answer_microseconds = 0;

// The stamps shifted, and answers held until `held_until` when one is given,
// and birth times left out when `births` is false, and each answer taking
// `microseconds`, for the lifetime of this.
struct Shifted {
  explicit Shifted(long seconds, timespec held_until = {}, bool births = true, long microseconds = 0) {
    shift_seconds = seconds;
    answer_from = held_until;
    no_birth = !births;
    answer_microseconds = microseconds;
  }
  ~Shifted() {
    shift_seconds = 0;
    answer_from = {};
    no_birth = false;
    answer_microseconds = 0;
  }
  Shifted(const Shifted&) = delete;
  Shifted& operator=(const Shifted&) = delete;
};

// This machine's clock `seconds` from now.
inline timespec from_now(long seconds) {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += seconds;
  return t;
}

}  // namespace quarn::test::statx_seam

extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* out) noexcept {
  namespace seam = quarn::test::statx_seam;
  if (seam::refuse) {
    errno = ENOSYS;
    return -1;
  }
  while (true) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec& from = seam::answer_from;
    if (now.tv_sec > from.tv_sec || (now.tv_sec == from.tv_sec && now.tv_nsec >= from.tv_nsec)) break;
    ::usleep(10000);
  }
  if (seam::answer_microseconds > 0) ::usleep(static_cast<useconds_t>(seam::answer_microseconds));
  const int r = static_cast<int>(::syscall(SYS_statx, dirfd, path, flags, mask, out));
  if (r == 0) {
    for (statx_timestamp* t : {&out->stx_atime, &out->stx_btime, &out->stx_ctime, &out->stx_mtime}) {
      t->tv_sec += seam::shift_seconds;
    }
    if (seam::no_birth) {
      out->stx_mask &= ~static_cast<unsigned>(STATX_BTIME);
      out->stx_btime = {};
    }
  }
  return r;
}
