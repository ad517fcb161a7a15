// The seam of the tests of what happens between a check and the act it
// allows: a test has a piece of its own run just before the first deletion,
// rename or folder creation of a given name, as another user acting at that
// very moment would, so that a race is shown every time and not by chance.
// unlink, unlinkat, rename, renameat, renameat2, mkdir and mkdirat are the
// system's, but for that.
//
//   test::act_seam::Before swap(test::act_seam::Act::Delete, "config.json", [&] { ... });
//   remove_private_file(path, removal);
//   EXPECT_TRUE(swap.ran());
//
// Every such call of a test program comes here, quarn's own included. The
// calls are defined in the one source file of the program that includes this
// with QUARN_ACT_SEAM_CALLS defined first; any other file of it includes it
// plain.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::test::act_seam {

enum class Act { Delete, Rename, MakeFolder };

namespace detail {
inline Act act{};
inline std::string name;              // the last component the act must name
inline std::function<void()> hook;    // empty once it ran, or when none is set
inline bool ran = false;

// Runs the hook, once, when the act and the name (its last component) match.
inline void before(Act what, const char* path) {
  if (!hook || what != act || path == nullptr) return;
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  if ((slash == std::string_view::npos ? p : p.substr(slash + 1)) != name) return;
  const std::function<void()> run = std::move(hook);
  hook = nullptr;  // the hook's own calls pass straight through
  run();
  ran = true;
}
}  // namespace detail

// The bare form, for a test that looks at every unlinkat itself: when set,
// it runs once before the next unlinkat of any name (and is cleared first),
// given the call's folder and name.
inline std::function<void(int dirfd, const char* path)>* before_unlinkat = nullptr;
// The flags of the last unlinkat, for a test that tells a folder's removal
// from a file's.
inline int last_unlinkat_flags = 0;

// Runs `hook` just before the first act of the kind `act` on an entry named
// `name` (the last component of the path the call is given; for a rename,
// the new name), for the lifetime of this.
class Before {
 public:
  Before(Act act, std::string name, std::function<void()> hook) {
    detail::act = act;
    detail::name = std::move(name);
    detail::hook = std::move(hook);
    detail::ran = false;
  }
  ~Before() { detail::hook = nullptr; }
  Before(const Before&) = delete;
  Before& operator=(const Before&) = delete;

  bool ran() const { return detail::ran; }
};

}  // namespace quarn::test::act_seam

#ifdef QUARN_ACT_SEAM_CALLS
extern "C" {

int unlink(const char* path) noexcept {
  quarn::test::act_seam::detail::before(quarn::test::act_seam::Act::Delete, path);
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

int unlinkat(int dirfd, const char* path, int flags) noexcept {
  quarn::test::act_seam::last_unlinkat_flags = flags;
  if (std::function<void(int, const char*)>* hook = std::exchange(quarn::test::act_seam::before_unlinkat, nullptr)) {
    (*hook)(dirfd, path);
  }
  if ((flags & AT_REMOVEDIR) == 0) quarn::test::act_seam::detail::before(quarn::test::act_seam::Act::Delete, path);
  return static_cast<int>(::syscall(SYS_unlinkat, dirfd, path, flags));
}

int rename(const char* from, const char* to) noexcept {
  quarn::test::act_seam::detail::before(quarn::test::act_seam::Act::Rename, to);
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

int renameat(int fromfd, const char* from, int tofd, const char* to) noexcept {
  quarn::test::act_seam::detail::before(quarn::test::act_seam::Act::Rename, to);
  return static_cast<int>(::syscall(SYS_renameat2, fromfd, from, tofd, to, 0));
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) noexcept {
  quarn::test::act_seam::detail::before(quarn::test::act_seam::Act::Rename, to);
  return static_cast<int>(::syscall(SYS_renameat2, fromfd, from, tofd, to, flags));
}

int mkdir(const char* path, mode_t mode) noexcept {
  quarn::test::act_seam::detail::before(quarn::test::act_seam::Act::MakeFolder, path);
  return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}

int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
  quarn::test::act_seam::detail::before(quarn::test::act_seam::Act::MakeFolder, path);
  return static_cast<int>(::syscall(SYS_mkdirat, dirfd, path, mode));
}

}  // extern "C"
#endif
