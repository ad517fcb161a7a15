#include "io/tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#define QUARN_ACT_SEAM_CALLS
#include "support/act_seam.hpp"
#include "support/dead_fuse.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/mounts.hpp"
#include "support/no_birth_disk.hpp"
#include "support/statx_seam.hpp"
#include "support/wait.hpp"

// What a job swaps in between a look and an unlink is put there by the hook
// of the act seam, run before the next unlinkat; the flags of the unlink it
// comes before are in g_unlink_flags.
namespace {
std::function<void(int, const char*)>*& g_before_unlink = quarn::test::act_seam::before_unlinkat;
int& g_unlink_flags = quarn::test::act_seam::last_unlinkat_flags;
}  // namespace

namespace quarn::io {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr uid_t kNobody = 65534;

// Runs `body` in a child process as a user whom permissions bind: nobody
// when the tests run as root (root ignores them), the test's own user
// otherwise; `dir` is handed to that user first. The text the body returns.
std::string as_unprivileged(const fs::path& dir, const std::function<std::string()>& body) {
  const bool superuser = ::getuid() == 0;
  if (superuser && ::chown(dir.c_str(), kNobody, kNobody) != 0) return "chown failed";
  return test::text_from_child([&] {
    if (superuser && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      return std::string("could not become nobody");
    }
    try {
      return body();
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  });
}

std::string mode_text(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

void set_mode(const fs::path& p, fs::perms mode) { fs::permissions(p, mode); }

// Gives every folder of the tree its owner's rights back, so that the
// temporary folder can go (the test's own user may be bound by them).
void unlock(const fs::path& top) {
  std::error_code ec;
  fs::permissions(top, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

// Each case builds `top` in a folder of its own beside `outside`, a folder
// with one file that the tree's links name and that is locked (0500) as a
// job could have locked it; remove_tree then removes `top`.
TEST(RemoveTree, RemovesWhatIsThereAndNothingALinkNames) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& top, const fs::path& outside)> make;
  };
  const std::vector<Case> cases = {
      {"a link to a folder as the top",
       [](const fs::path& top, const fs::path& outside) { fs::create_directory_symlink(outside, top); }},
      {"a link inside, and one deeper in a locked folder",
       [](const fs::path& top, const fs::path& outside) {
         fs::create_directories(top / "sub");
         fs::create_directory_symlink(outside, top / "link");
         fs::create_directory_symlink(outside, top / "sub" / "deeper");
         set_mode(top / "sub", fs::perms::owner_read | fs::perms::owner_exec);
       }},
      {"folders with no permission at all inside (chmod -R 000)",
       [](const fs::path& top, const fs::path&) {
         test::write_file(top / "a" / "b" / "c" / "f", "x");
         test::write_file(top / "a" / "g", "x");
         set_mode(top / "a" / "b" / "c", fs::perms::none);
         set_mode(top / "a" / "b", fs::perms::none);
         set_mode(top / "a", fs::perms::none);
       }},
      {"the top itself locked (chmod 500 .)",
       [](const fs::path& top, const fs::path&) {
         test::write_file(top / "f", "x");
         set_mode(top, fs::perms::owner_read | fs::perms::owner_exec);
       }},
      {"a file with no permission",
       [](const fs::path& top, const fs::path&) {
         test::write_file(top / "f", "x");
         set_mode(top / "f", fs::perms::none);
       }},
      {"a dangling link inside",
       [](const fs::path& top, const fs::path&) {
         fs::create_directories(top);
         fs::create_symlink("/nonexistent/x", top / "gone");
       }},
      {"a dangling link as the top",
       [](const fs::path& top, const fs::path&) { fs::create_symlink("/nonexistent/x", top); }},
      {"more entries than one reading of a folder takes",
       [](const fs::path& top, const fs::path& outside) {
         for (int i = 0; i < 2500; ++i) test::write_file(top / ("f" + std::to_string(i)), "");
         fs::create_directories(top / "sub" / "deeper");
         fs::create_directory_symlink(outside, top / "sub" / "link");
       }},
      {"a plain file as the top", [](const fs::path& top, const fs::path&) { test::write_file(top, "x"); }},
      {"nothing there", [](const fs::path&, const fs::path&) {}},
  };
  TempDir dir;
  const std::string report = as_unprivileged(dir.path, [&] {
    std::string out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const fs::path room = dir.path / std::to_string(i);
      const fs::path outside = room / "outside";
      test::write_file(outside / "keep", "kept");
      cases[i].make(room / "top", outside);
      set_mode(outside, fs::perms::owner_read | fs::perms::owner_exec);
      const Fd parent(::open(room.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const int err = remove_tree(parent.get(), "top");
      out += cases[i].name + ": " + std::to_string(err) + ", top " + mode_text(room / "top") + ", outside " +
             mode_text(outside) + " " + test::read_file(outside / "keep") + "\n";
    }
    return out;
  });
  std::string expected;
  for (const Case& c : cases) expected += c.name + ": 0, top missing, outside 0500 kept\n";
  EXPECT_EQ(report, expected);
  unlock(dir.path);
}

TEST(RemoveTree, ByPathTheLastPieceIsNotFollowed) {
  TempDir dir;
  test::write_file(dir.path / "outside" / "keep", "kept");
  fs::create_directory_symlink(dir.path / "outside", dir.path / "link");
  EXPECT_EQ(remove_tree(dir.path / "link"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "link")));
  EXPECT_EQ(test::read_file(dir.path / "outside" / "keep"), "kept");
  EXPECT_EQ(remove_tree(dir.path / "outside/"), 0);
  EXPECT_FALSE(fs::exists(dir.path / "outside"));
  EXPECT_EQ(remove_tree(dir.path / "missing" / "x"), 0);
}

// Makes a chain of `depth` nested folders "d" in `top`, a file in each, by
// descriptor (its path is far longer than the system takes); the folder at
// `locked_at` gets no permission at all, and the deepest holds a link to `outside`.
void make_chain(const fs::path& top, int depth, int locked_at, const fs::path& outside) {
  fs::create_directories(top);
  Fd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd locked;
  for (int level = 1; level <= depth; ++level) {
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0700), 0) << level;
    const Fd file(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    Fd next(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(next) << level;
    if (level == locked_at) locked = Fd(::dup(next.get()));
    dir = std::move(next);
  }
  ASSERT_EQ(::symlinkat(outside.c_str(), dir.get(), "link"), 0);
  if (locked) {
    ASSERT_EQ(::fchmod(locked.get(), 0), 0);
  }
}

// A chain far deeper than the descriptors the process may open goes whole,
// locked folder and all, and the folder its link names stays.
TEST(RemoveTree, AChainDeeperThanTheOpenFilesLimitGoes) {
  TempDir dir;
  const std::string report = as_unprivileged(dir.path, [&] {
    test::write_file(dir.path / "outside" / "keep", "kept");
    make_chain(dir.path / "top", 3000, 1500, dir.path / "outside");
    const rlimit low{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return std::string("setrlimit failed");
    const Fd parent(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int err = remove_tree(parent.get(), "top");
    return std::to_string(err) + ", top " + mode_text(dir.path / "top") + ", " +
           test::read_file(dir.path / "outside" / "keep");
  });
  EXPECT_EQ(report, "0, top missing, kept");
}

// Processes that keep adding files to a folder hold its removal for a
// bounded time only: the removal gives up (ENOTEMPTY) and returns while they
// still write.
TEST(RemoveTree, WhatProcessesKeepAddingIsNotChased) {
  TempDir dir;
  const fs::path top = dir.path / "top";
  for (int i = 0; i < 5000; ++i) test::write_file(top / ("old" + std::to_string(i)), "");
  test::write_file(top / "sub" / "f", "x");
  struct Writers {
    std::vector<pid_t> pids;
    ~Writers() {
      for (const pid_t pid : pids) ::kill(pid, SIGKILL);
      for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
  } writers;
  for (int w = 0; w < 3; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Stops by itself after a while, whatever the test does.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      const int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      for (unsigned long n = 0; std::chrono::steady_clock::now() < end; ++n) {
        const std::string name = "new" + std::to_string(w) + "-" + std::to_string(n);
        const int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
      }
      ::_exit(0);
    }
    writers.pids.push_back(pid);
  }
  // Under way before the removal starts.
  while (!fs::exists(top / "new0-1000")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Fd parent(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int err = remove_tree(parent.get(), "top");
  for (const pid_t pid : writers.pids) {
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the removal waited for the writers to stop";
  }
  EXPECT_EQ(err, ENOTEMPTY);
}

// The largest ordinary workspaces go whole in one removal, however many
// folders they hold and whatever the disk's speed: nothing cuts a removal that
// is still working through what was there when it began. (One test a row:
// each may take minutes on a slow disk.)
struct LargeWorkspace {
  std::string name;
  bool in_memory;
  int folders;
  int files_each;  // 0: a package tree, one file in each folder
};

class RemoveLargeTree : public testing::TestWithParam<LargeWorkspace> {};

TEST_P(RemoveLargeTree, ALargeWorkspaceGoesInOneRemoval) {
  const LargeWorkspace& c = GetParam();
  const std::optional<fs::path> memory = test::memory_folder();
  if (c.in_memory && !memory) GTEST_SKIP() << "needs a memory file system (/dev/shm)";
  const std::optional<TempDir> dir =
      c.in_memory ? std::optional<TempDir>(std::in_place, *memory) : std::optional<TempDir>(std::in_place);
  if (c.files_each == 0) {
    ASSERT_TRUE(test::make_package_tree(dir->path / "top", c.folders));
  } else {
    ASSERT_EQ(::mkdir((dir->path / "top").c_str(), 0700), 0);
    const Fd top(::open((dir->path / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int d = 0; d < c.folders; ++d) {
      const std::string folder = "d" + std::to_string(d);
      ASSERT_EQ(::mkdirat(top.get(), folder.c_str(), 0700), 0);
      const Fd in(::openat(top.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      for (int f = 0; f < c.files_each; ++f) {
        const Fd file(::openat(in.get(), ("f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(file);
      }
    }
  }
  const Fd parent(::open(dir->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(remove_tree(parent.get(), "top"), 0);
  EXPECT_FALSE(fs::exists(dir->path / "top"));
}

INSTANTIATE_TEST_SUITE_P(Rows, RemoveLargeTree,
                         testing::Values(LargeWorkspace{"files_on_disk", false, 2000, 100},
                                         LargeWorkspace{"folders_in_memory", true, 150000, 0},
                                         LargeWorkspace{"folders_on_disk", false, 60000, 0}),
                         [](const testing::TestParamInfo<LargeWorkspace>& info) { return info.param.name; });

// Where the system refuses statx, the folders that were there are told by
// fstatat instead: a tree of many more folders than the bound allows a tree
// of one still goes whole.
TEST(RemoveTree, WithoutStatxTheTreeStillGoesWhole) {
  TempDir dir;
  ASSERT_TRUE(test::make_package_tree(dir.path / "top", 300));
  const Fd parent(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  test::statx_seam::refuse = true;
  const int err = remove_tree(parent.get(), "top");
  test::statx_seam::refuse = false;
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(fs::exists(dir.path / "top"));
}

// Where the system refuses statx and /proc is not there (a sandbox), what is
// mounted is still told, by the mount id of a file handle: a tree with
// nothing mounted in it goes whole, and one with a folder mounted in it
// keeps that folder only.
TEST(RemoveTree, WithoutStatxNorProcWhatIsMountedIsStillTold) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to hide /proc and bind-mount a folder";
  TempDir outside;
  test::write_file(outside.path / "keep", "kept");
  TempDir dir;
  ASSERT_TRUE(test::make_package_tree(dir.path / "plain", 300));
  test::write_file(dir.path / "holds" / "file", "x");
  test::BindMount mount(outside.path, dir.path / "holds" / "mnt");
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  const std::string report = test::text_from_child([&] {
    // /proc hidden in a mount namespace of the child's own.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0) {
      return std::string("skip: could not hide /proc: ") + std::strerror(errno);
    }
    if (::access("/proc/self/fdinfo", F_OK) == 0) return std::string("skip: /proc is still there");
    const Fd parent(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    test::statx_seam::refuse = true;
    std::vector<std::string> mounts;
    const int plain = remove_tree(parent.get(), "plain");
    const int holds = remove_tree(parent.get(), "holds", nullptr, &mounts);
    std::string text = std::to_string(plain) + " " + std::to_string(holds);
    for (const std::string& m : mounts) text += " " + m;
    return text;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "0 " + std::to_string(EBUSY) + " holds/mnt");
  EXPECT_FALSE(fs::exists(dir.path / "plain"));
  EXPECT_FALSE(fs::exists(dir.path / "holds" / "file"));
  EXPECT_EQ(test::read_file(outside.path / "keep"), "kept");
}

// A process that keeps nesting folders, as a job's leftover process can (in a
// session of its own, so nothing ends it with the job), holds one removal no
// longer than its bound on folders, on a disk as in memory, on a disk that
// keeps no birth times, and whatever the file system's clock says against
// this machine's: the removal gives up on what is left while the process
// still writes, or catches up with it and removes the folder it was in (which
// ends it). Without the bound it would follow the process until the process
// stopped by itself. Where the file system keeps no birth time and its
// answers are slow, the look cannot catch up with the process: only its cap
// on folders changed since the removal began ends it.
TEST(RemoveTree, AWriterThatKeepsNestingFoldersHoldsOneRemovalItsBudgetOnly) {
  enum class Where { memory, disk, no_birth_disk };
  struct Row {
    std::string name;
    Where where;
    long shift = 0;     // seconds the file system's stamps run ahead of this machine's clock
    bool births = true;  // false: birth times left out (a fast file system that keeps none)
    long answer_us = 0;  // each look at an entry takes this long (a slow file system)
  };
  const std::vector<Row> rows = {
      {"in memory", Where::memory},
      {"on disk", Where::disk},
      {"in memory, stamps 3 min ahead", Where::memory, 180},
      {"in memory, stamps 3 min behind", Where::memory, -180},
      {"in memory, without birth times", Where::memory, 0, false},
      {"in memory, without birth times, looks slower than the writer", Where::memory, 0, false, 2000},
      {"on a disk without birth times", Where::no_birth_disk},
  };
  const std::optional<fs::path> memory = test::memory_folder();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.where == Where::memory && !memory) {
      std::printf("skipped the row %s: needs a memory file system (/dev/shm)\n", row.name.c_str());
      continue;
    }
    std::unique_ptr<test::NoBirthDisk> disk;
    if (row.where == Where::no_birth_disk) {
      std::string why;
      disk = test::NoBirthDisk::make(512, why);
      if (!disk) {
        std::printf("skipped the row %s: %s\n", row.name.c_str(), why.c_str());
        continue;
      }
    }
    const std::optional<TempDir> dir = row.where == Where::memory ? std::optional<TempDir>(std::in_place, *memory)
                                       : disk ? std::optional<TempDir>(std::in_place, disk->path())
                                              : std::optional<TempDir>(std::in_place);
    const fs::path top = dir->path / "top";
    struct Left {
      fs::path top;
      ~Left() { EXPECT_TRUE(test::remove_whole(top)); }
    } left{top};
    struct Writer {
      pid_t pid = -1;
      int status = 0;
      // Whether it still runs; its status once it has ended.
      bool running() {
        if (pid <= 0) return false;
        if (::waitpid(pid, &status, WNOHANG) == 0) return true;
        pid = -1;
        return false;
      }
      ~Writer() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } writer;
    fs::create_directories(top);
    // In memory as fast as it can (a slow look's row: 2,000 folders a second,
    // four times what it looks at), on a disk at a pace the disk keeps.
    const std::string program = row.answer_us > 0           ? test::nesting_writer(60, 10000, 20)
                                : row.where == Where::memory ? test::nesting_writer(60)
                                                             : test::nesting_writer(60, 30000, 20);
    writer.pid = ::fork();
    ASSERT_GE(writer.pid, 0);
    if (writer.pid == 0) {
      if (::setsid() < 0 || ::chdir(top.c_str()) != 0) ::_exit(1);
      ::execlp("perl", "perl", "-e", program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Under way before the removal starts.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(top / "d/d/d"); }));
    const Fd parent(::open(dir->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int err = 0;
    {
      const test::statx_seam::Shifted shifted(row.shift, {}, row.births, row.answer_us);
      err = remove_tree(parent.get(), "top");
    }
    if (err == 0) {
      // Caught: the folder it was in is gone, which ends it.
      EXPECT_TRUE(test::wait_until([&] { return !writer.running(); }));
      EXPECT_TRUE(WIFEXITED(writer.status) && WEXITSTATUS(writer.status) == 3)
          << "the removal followed the writer until it stopped by itself";
    } else {
      EXPECT_EQ(err, ENOTEMPTY);
      EXPECT_TRUE(writer.running()) << "the removal followed the writer until it stopped by itself";
    }
    // What the writer leaves goes once it is gone (Left, after Writer), and
    // before the disk is unmounted.
  }
}

// A tree made just before a removal goes whole in it whatever the file
// system's clock says against this machine's: the tree counts as there, by
// the file system's own clock, however long the removal takes to reach it.
TEST(RemoveTree, ATreeMadeJustBeforeGoesWholeWhateverTheFileSystemsClock) {
  struct Row {
    std::string name;
    long shift;  // seconds the file system's stamps run ahead of this machine's clock
    long held;   // seconds from the start that the look waits for its first answer
  };
  const std::vector<Row> rows = {
      {"stamps 3 min ahead", 180, 0},
      {"stamps 3 min behind", -180, 0},
      {"stamps 2 s ahead, the look reaching the tree after them", 2, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // Many more folders than the bound of a removal that counted one.
    ASSERT_TRUE(test::make_package_tree(dir.path / "top", 300));
    const Fd parent(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const test::statx_seam::Shifted shifted(row.shift, test::statx_seam::from_now(row.held));
    EXPECT_EQ(remove_tree(parent.get(), "top"), 0);
    EXPECT_FALSE(fs::exists(dir.path / "top"));
  }
}

// On a disk that keeps no birth times, a process that keeps making and
// removing a file in each of the folders of a tree that does not grow (a lock
// file, say) moves their change times past the removal's start: the tree
// still goes whole in one removal, what is below those folders included.
TEST(RemoveTree, ATreeThatDoesNotGrowGoesWholeWithoutBirthTimesWhateverChangesInIt) {
  std::string why;
  const std::unique_ptr<test::NoBirthDisk> disk = test::NoBirthDisk::make(512, why);
  if (!disk) GTEST_SKIP() << why;
  const fs::path top = disk->path() / "top";
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  {
    const Fd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int d = 0; d < 12; ++d) {
      const std::string folder = "d" + std::to_string(d);
      ASSERT_EQ(::mkdirat(at.get(), folder.c_str(), 0700), 0);
      for (int p = 0; p < 1000; ++p) {
        const std::string sub = folder + "/p" + std::to_string(p);
        ASSERT_EQ(::mkdirat(at.get(), sub.c_str(), 0700), 0);
        const Fd file(::openat(at.get(), (sub + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(file);
      }
    }
  }
  const test::LockChurner churner(disk->path(), "top");
  ASSERT_TRUE(test::wait_until([&] { return churner.started(); }));
  const Fd parent(::open(disk->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(remove_tree(parent.get(), "top"), 0);
  EXPECT_FALSE(fs::exists(top));
}

// A file that a process makes in a folder after the removal has read it (and
// removes again soon, as a lock file) stands in no removal's way: the folder
// found not empty is read again.
TEST(RemoveTree, AFileMadeInAFolderAfterItWasReadIsTakenToo) {
  TempDir dir;
  test::write_file(dir.path / "top" / "box" / "f", "x");
  fs::create_directories(dir.path / "top" / "box" / "sub");
  // Right before the first removal of "box" as a folder, a file comes into it.
  int seen = 0;
  std::function<void(int, const char*)> put = [&](int at, const char* path) {
    if (std::string_view(path) != "box" || (g_unlink_flags & AT_REMOVEDIR) == 0) {
      g_before_unlink = &put;
      return;
    }
    ++seen;
    ::close(::openat(at, "box/lock", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  };
  g_before_unlink = &put;
  const Fd parent(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int err = remove_tree(parent.get(), "top");
  g_before_unlink = nullptr;
  EXPECT_EQ(seen, 1) << "no removal of the folder came";
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(fs::exists(dir.path / "top"));
}

// What the user cannot remove (another user's folder with files in it) is a
// failure, and the rest still goes.
TEST(RemoveTree, WhatCannotBeRemovedIsTheFirstFailure) {
  if (::getuid() != 0) GTEST_SKIP() << "needs files of another user: run as root";
  TempDir dir;
  test::write_file(dir.path / "top" / "theirs" / "f", "x");
  test::write_file(dir.path / "top" / "mine", "x");
  fs::permissions(dir.path / "top" / "theirs", fs::perms::owner_read | fs::perms::owner_exec);
  for (const fs::path& mine : {dir.path / "top", dir.path / "top" / "mine"}) {
    ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
  }
  const std::string report = as_unprivileged(dir.path, [&] {
    const Fd parent(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int err = remove_tree(parent.get(), "top");
    return std::to_string(err) + " " + mode_text(dir.path / "top" / "mine") + " " +
           mode_text(dir.path / "top" / "theirs");
  });
  EXPECT_EQ(report, std::to_string(EACCES) + " missing 0500");
}

// The ".deep-{n}" names that an earlier removal left behind (it gave up, or
// could not remove them) stand in no later removal's way: a chain deeper than
// the folders held open beside them still goes.
TEST(RemoveTree, NamesAnEarlierRemovalLeftStandInNoLaterOnesWay) {
  if (::getuid() != 0) GTEST_SKIP() << "needs folders of another user: run as root";
  TempDir dir;
  const fs::path top = dir.path / "top";
  fs::path deep = top;
  for (int i = 0; i < 100; ++i) deep /= "d";
  fs::create_directories(deep);
  for (const auto& e : fs::recursive_directory_iterator(top)) ASSERT_EQ(::chown(e.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(top.c_str(), kNobody, kNobody), 0);
  // Root's, with a file in each: the removal's user can remove none of them.
  for (int i = 0; i < 200; ++i) test::write_file(top / (".deep-" + std::to_string(i)) / "f", "x");
  const std::string report = as_unprivileged(dir.path, [&] {
    const Fd parent(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int err = remove_tree(parent.get(), "top");
    return std::to_string(err) + " " + mode_text(top / "d");
  });
  EXPECT_EQ(report, std::to_string(EACCES) + " missing");
}

// What is mounted in a tree stays whole where it is: a folder of the same
// disk bind-mounted in it (same device as its parent), just inside, deeper
// than the folders a removal holds open (so it is moved up first), or as the
// top itself. The mounted folder is locked (0500) and keeps its mode; the
// rest of the tree goes, the removal fails, and it names the mount point
// where it is now. The same where the system refuses statx (the mount ids
// of /proc/self/fdinfo then).
TEST(RemoveTree, WhatIsMountedInTheTreeStaysWhole) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to bind-mount a folder";
  struct Case {
    std::string name;
    std::string mount_at;  // below the top; "" for the top itself
  };
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "d/";
  const std::vector<Case> cases = {
      {"just inside", "mnt"},
      {"deeper than the folders held open", deep + "mnt"},
      {"the top itself", ""},
  };
  for (const bool refuse_statx : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (refuse_statx ? ", statx refused" : ""));
      TempDir outside;
      test::write_file(outside.path / "keep", "kept");
      test::write_file(outside.path / "sub" / "deeper", "kept too");
      set_mode(outside.path, fs::perms::owner_read | fs::perms::owner_exec);
      TempDir dir;
      const fs::path top = dir.path / "top";
      test::write_file(top / "file", "x");
      test::write_file(top / "folder" / "file", "x");
      if (!c.mount_at.empty()) test::write_file(top / c.mount_at / ".." / "beside", "x");
      test::BindMount mount(outside.path, c.mount_at.empty() ? top : top / c.mount_at);
      if (!mount.why().empty()) GTEST_SKIP() << mount.why();

      const Fd parent(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      std::vector<std::string> mounts;
      test::statx_seam::refuse = refuse_statx;
      const int err = remove_tree(parent.get(), "top", nullptr, &mounts);
      test::statx_seam::refuse = false;

      EXPECT_EQ(err, EBUSY);
      ASSERT_EQ(mounts.size(), 1u);
      EXPECT_EQ(dir.path / mounts[0], mount.where());
      if (c.mount_at.empty()) {
        EXPECT_EQ(mounts[0], "top");
      }
      EXPECT_EQ(test::read_file(outside.path / "keep"), "kept");
      EXPECT_EQ(test::read_file(outside.path / "sub" / "deeper"), "kept too");
      EXPECT_EQ(mode_text(outside.path), "0500");
      if (!c.mount_at.empty()) {
        // Only the folders that hold the mount point stay, nothing else.
        std::size_t entries = 0;
        for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
          ++entries;
          if (it->path() == mount.where()) {
            it.disable_recursion_pending();
          } else {
            EXPECT_TRUE(it->is_directory() && !it->is_symlink()) << it->path();
          }
        }
        EXPECT_LE(entries, 2 * (static_cast<std::size_t>(std::count(c.mount_at.begin(), c.mount_at.end(), '/')) + 1));
      }
      mount.unmount();
      set_mode(outside.path, fs::perms::owner_all);
    }
  }
}

// A mount whose server no longer answers (a FUSE server gone, as a network
// file system's server that went down), just inside the tree, deeper than
// the folders a removal holds open, or as the top itself: the removal tells
// it without asking it anything, removes the rest around it, and names it;
// telling it by name and opening up its place wait on nothing either. The
// same where the system refuses statx (the mount id of a file handle then).
TEST(RemoveTree, AMountWhoseServerNoLongerAnswersHoldsNothing) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "d/";
  const std::vector<std::pair<std::string, std::string>> places = {
      {"just inside", "mnt"}, {"deeper than the folders held open", deep + "mnt"}, {"the top itself", ""}};
  for (const bool refuse_statx : {false, true}) {
    for (const auto& [name, place] : places) {
      SCOPED_TRACE(name + (refuse_statx ? ", statx refused" : ""));
      TempDir dir;
      const fs::path top = dir.path / "top";
      test::write_file(top / "file", "x");
      test::write_file(top / "folder" / "file", "x");
      test::DeadFuse fuse(place.empty() ? top : top / place);
      if (!fuse.why().empty()) GTEST_SKIP() << fuse.why();
      const test::Watchdog watchdog(fuse, std::chrono::seconds(60));

      const Fd parent(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      std::vector<std::string> mounts;
      test::statx_seam::refuse = refuse_statx;
      const int err = remove_tree(parent.get(), "top", nullptr, &mounts);
      const std::string named = mounts.empty() ? "top" : mounts[0];
      const bool told = mount_root(parent.get(), named.c_str());
      const int opened_up = open_up(parent.get(), named.c_str());
      test::statx_seam::refuse = false;

      ASSERT_FALSE(watchdog.fired()) << "waited on the mount until its connection was aborted";
      EXPECT_EQ(err, EBUSY);
      ASSERT_EQ(mounts.size(), 1u);
      EXPECT_EQ(dir.path / mounts[0], fuse.where());
      EXPECT_TRUE(told);
      EXPECT_EQ(opened_up, 0);
      if (!place.empty()) {
        EXPECT_FALSE(fs::exists(top / "file"));
        EXPECT_FALSE(fs::exists(top / "folder"));
      }
    }
  }
}

// Something mounted on a folder is told as such by name, and of the same
// disk too; a folder, a file and a missing entry are not.
TEST(MountRoot, TellsABindMountOfTheSameDisk) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to bind-mount a folder";
  TempDir dir;
  fs::create_directories(dir.path / "source");
  fs::create_directories(dir.path / "plain");
  test::write_file(dir.path / "file", "x");
  test::BindMount mount(dir.path / "source", dir.path / "mnt");
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  const Fd parent(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const bool refuse_statx : {false, true}) {
    SCOPED_TRACE(refuse_statx ? "statx refused" : "statx");
    test::statx_seam::refuse = refuse_statx;
    const bool mnt = mount_root(parent.get(), "mnt");
    const bool plain = mount_root(parent.get(), "plain");
    const bool file = mount_root(parent.get(), "file");
    const bool missing = mount_root(parent.get(), "missing");
    test::statx_seam::refuse = false;
    EXPECT_TRUE(mnt);
    EXPECT_FALSE(plain);
    EXPECT_FALSE(file);
    EXPECT_FALSE(missing);
  }
}

// ensure_folder: whatever is in the folder's place that is not a folder (a
// link, a file, a fifo, a socket) is removed, a link as a link, and a real
// folder made; a locked folder of the user's own is opened up.
TEST(EnsureFolder, LeavesARealOpenFolderAndNothingALinkNames) {
  TempDir dir;
  const std::string report = as_unprivileged(dir.path, [&] {
    const fs::path outside = dir.path / "outside";
    test::write_file(outside / "keep", "kept");
    set_mode(outside, fs::perms::owner_read | fs::perms::owner_exec);
    fs::create_directory_symlink(outside, dir.path / "link");
    fs::create_directory(dir.path / "locked");
    set_mode(dir.path / "locked", fs::perms::none);
    test::write_file(dir.path / "file", "x");
    if (::mkfifo((dir.path / "fifo").c_str(), 0600) != 0) return std::string("mkfifo failed");
    const Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (dir.path / "socket").string();
    if (sock_path.size() >= sizeof addr.sun_path) return std::string("socket path too long");
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return std::string("bind failed");
    }
    const Fd parent(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string out;
    for (const char* name : {"link", "locked", "missing", "file", "fifo", "socket"}) {
      Fd fd;
      const int err = ensure_folder(parent.get(), name, 0700, fd);
      out += std::string(name) + ": " + std::to_string(err) + " " + (fd ? "open " : "") +
             (fs::is_directory(fs::symlink_status(dir.path / name)) ? "folder " : "") + mode_text(dir.path / name) +
             "\n";
    }
    out += "outside: " + mode_text(outside) + " " + test::read_file(outside / "keep") + "\n";
    return out;
  });
  const mode_t mask = ::umask(0);
  ::umask(mask);
  char made[8];
  std::snprintf(made, sizeof made, "%04o", 0700u & ~mask);
  std::string expected;
  for (const char* name : {"link", "locked", "missing", "file", "fifo", "socket"}) {
    expected += std::string(name) + ": 0 open folder " + (std::string(name) == "locked" ? "0700" : made) + "\n";
  }
  EXPECT_EQ(report, expected + "outside: 0500 kept\n");
  unlock(dir.path);
}

// A folder that a job puts in place of a file or a link between the look at
// it and its unlink fails nothing: the name is looked at again, and the
// folder found there is the one opened.
TEST(EnsureFolder, AFolderSwappedInBeforeTheUnlinkIsLookedAtAgain) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& spot)> make;  // what stands there first
    bool enter = false;                                // enter_folder instead of ensure_folder
  };
  const std::vector<Case> cases = {
      {"a file", [](const fs::path& spot) { test::write_file(spot, "x"); }},
      {"a link", [](const fs::path& spot) { fs::create_directory_symlink("/nonexistent", spot); }},
      {"a link, entered", [](const fs::path& spot) { fs::create_directory_symlink("/nonexistent", spot); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir.path / "spot");
    // Right before the unlink, what stood there goes and a folder takes its place.
    std::function<void(int, const char*)> swap = [](int at, const char* path) {
      if (std::string_view(path) != "spot") return;
      ::syscall(SYS_unlinkat, at, path, 0);
      ::mkdirat(at, path, 0700);
      ::close(::openat(at, "spot/put", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    };
    g_before_unlink = &swap;
    const Fd parent(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd fd;
    const int err = c.enter ? enter_folder(parent.get(), "spot", fd) : ensure_folder(parent.get(), "spot", 0700, fd);
    EXPECT_EQ(g_before_unlink, nullptr) << "no unlink came";
    g_before_unlink = nullptr;
    EXPECT_EQ(err, 0);
    ASSERT_TRUE(fd);
    struct stat st {};
    EXPECT_EQ(::fstatat(fd.get(), "put", &st, AT_SYMLINK_NOFOLLOW), 0) << "another folder was opened";
  }
}

// open_up changes only the user's own folder it names, never a link's target.
TEST(OpenUp, ChangesTheFolderNotALinksTarget) {
  TempDir dir;
  const std::string report = as_unprivileged(dir.path, [&] {
    fs::create_directory(dir.path / "target");
    set_mode(dir.path / "target", fs::perms::owner_read);
    fs::create_directory_symlink(dir.path / "target", dir.path / "link");
    fs::create_directory(dir.path / "locked");
    set_mode(dir.path / "locked", fs::perms::owner_write | fs::perms::group_read);
    const Fd parent(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int a = open_up(parent.get(), "link");
    const int b = open_up(parent.get(), "locked");
    const int c = open_up(parent.get(), "missing");
    return std::to_string(a) + std::to_string(b) + std::to_string(c) + " " + mode_text(dir.path / "target") + " " +
           mode_text(dir.path / "locked");
  });
  EXPECT_EQ(report, "000 0400 0740");
  unlock(dir.path);
}

}  // namespace
}  // namespace quarn::io
