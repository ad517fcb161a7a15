#include "io/private_file.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "io/destination.hpp"
#include "support/act_seam.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"

namespace quarn::io {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr uid_t kOther = 65534;  // nobody: another user

// A folder anyone may write to with the sticky bit (as /tmp), "shared", and
// a folder of our own, "mine", holding a file of ours that must not change.
struct Folders {
  TempDir dir;
  fs::path shared = dir / "shared";
  fs::path mine = dir / "mine";
  fs::path victim = mine / "victim.json";

  Folders() {
    fs::create_directories(shared);
    fs::create_directories(mine);
    ::chmod(shared.c_str(), 01777);
    test::write_file(victim, "precious");
    ::chmod(victim.c_str(), 0640);
  }

  // Makes `p` (not followed) another user's.
  static void theirs(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0) << p; }

  void expect_victim_unchanged() const {
    EXPECT_EQ(test::read_file(victim), "precious");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }

  // Every name below the top folder, as "shared/x" or "mine/victim.json".
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path)) {
      out.push_back(e.path().lexically_relative(dir.path).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

const std::string kLink = " is a symbolic link of another user in a shared folder; it is not followed";
const std::string kFile = " is a file of another user in a shared folder; it is not replaced";
const std::string kPipe = " is a named pipe of another user in a shared folder; nothing is written into it";
const std::string kNotDeleted = " of another user in a shared folder; it is not deleted";

struct SharedCase {
  std::string name;
  std::function<fs::path(const Folders&)> prepare;  // makes the entries, returns the path used
  std::string refused;  // below the top folder: the entry named; "" = not refused
  std::string kind;
};

// Another user's link, file or named pipe in a shared folder (at the name, on
// the way, or reached through a link of ours) is never followed or replaced.
std::vector<SharedCase> foreign_cases() {
  return {
      {"their link to our file",
       [](const Folders& f) {
         fs::create_symlink(f.victim, f.shared / "rc.json");
         Folders::theirs(f.shared / "rc.json");
         return f.shared / "rc.json";
       },
       "shared/rc.json", kLink},
      {"their dangling link",
       [](const Folders& f) {
         fs::create_symlink(f.mine / "new.json", f.shared / "rc.json");
         Folders::theirs(f.shared / "rc.json");
         return f.shared / "rc.json";
       },
       "shared/rc.json", kLink},
      {"their link to a folder on the way",
       [](const Folders& f) {
         fs::create_symlink(f.mine, f.shared / "d");
         Folders::theirs(f.shared / "d");
         return f.shared / "d" / "victim.json";
       },
       "shared/d", kLink},
      {"their file",
       [](const Folders& f) {
         test::write_file(f.shared / "rc.json", "theirs");
         Folders::theirs(f.shared / "rc.json");
         return f.shared / "rc.json";
       },
       "shared/rc.json", kFile},
      {"their named pipe",
       [](const Folders& f) {
         EXPECT_EQ(::mkfifo((f.shared / "rc.json").c_str(), 0666), 0);
         Folders::theirs(f.shared / "rc.json");
         return f.shared / "rc.json";
       },
       "shared/rc.json", kPipe},
  };
}

TEST(SavePrivateFileThroughLinks, InASharedFolderAnotherUsersEntryIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  std::vector<SharedCase> cases = foreign_cases();
  cases.push_back({"our link to their link",
                   [](const Folders& f) {
                     fs::create_symlink(f.victim, f.shared / "rc.json");
                     Folders::theirs(f.shared / "rc.json");
                     fs::create_symlink(f.shared / "rc.json", f.mine / "link.json");
                     return f.mine / "link.json";
                   },
                   "shared/rc.json", kLink});
  for (const SharedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    const fs::path path = c.prepare(f);
    const std::vector<std::string> before = f.names();

    std::string refusal;
    EXPECT_EQ(save_private_file_through_links(path, "token", refusal), kForeignEntry);
    EXPECT_EQ(refusal, (f.dir / c.refused).string() + c.kind);

    f.expect_victim_unchanged();
    EXPECT_EQ(f.names(), before) << "something was made or replaced";
    if (c.kind == kFile) {
      EXPECT_EQ(test::read_file(f.shared / "rc.json"), "theirs");
    }
  }
}

// Through links of our own, and of the shared folder's owner, the file at the
// end is replaced in its own folder, 0600, and the links stay.
TEST(SavePrivateFileThroughLinks, OurOwnLinksAreWrittenThrough) {
  struct Case {
    std::string name;
    std::function<fs::path(const Folders&)> prepare;
  };
  const std::vector<Case> cases = {
      {"our link in our folder",
       [](const Folders& f) {
         fs::create_symlink("victim.json", f.mine / "link.json");
         return f.mine / "link.json";
       }},
      {"our link in the shared folder",
       [](const Folders& f) {
         fs::create_symlink(f.victim, f.shared / "rc.json");
         return f.shared / "rc.json";
       }},
      {"our link to a folder on the way",
       [](const Folders& f) {
         fs::create_symlink(f.mine, f.shared / "d");
         return f.shared / "d" / "victim.json";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    const fs::path path = c.prepare(f);
    const std::vector<std::string> before = f.names();

    std::string refusal;
    ASSERT_EQ(save_private_file_through_links(path, "token", refusal), 0);
    EXPECT_EQ(refusal, "");
    EXPECT_EQ(test::read_file(f.victim), "token");
    struct stat st {};
    ASSERT_EQ(::lstat(f.victim.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(f.names(), before) << "the links changed, or a new file stayed";
  }
}

// Removal: another user's entry at the path, or their link on the way to it,
// is refused and nothing goes; past our own link at the path, their link or
// file keeps everything beyond, and only our link goes.
TEST(RemovePrivateFile, InASharedFolderAnotherUsersEntryIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  struct Case {
    SharedCase shared;
    std::string kept;  // with no refusal: what the removal says stayed
  };
  std::vector<Case> cases;
  for (SharedCase& c : foreign_cases()) cases.push_back({std::move(c), ""});
  cases.push_back({{"our link to their link",
                    [](const Folders& f) {
                      fs::create_symlink(f.victim, f.shared / "rc.json");
                      Folders::theirs(f.shared / "rc.json");
                      fs::create_symlink(f.shared / "rc.json", f.mine / "link.json");
                      return f.mine / "link.json";
                    },
                    "", ""},
                   "shared/rc.json"});
  cases.push_back({{"our link to their file",
                    [](const Folders& f) {
                      test::write_file(f.shared / "rc.json", "theirs");
                      Folders::theirs(f.shared / "rc.json");
                      fs::create_symlink(f.shared / "rc.json", f.mine / "link.json");
                      return f.mine / "link.json";
                    },
                    "", ""},
                   "shared/rc.json"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shared.name);
    Folders f;
    const fs::path path = c.shared.prepare(f);
    std::vector<std::string> expected = f.names();

    Removal removal;
    const int err = remove_private_file(path, removal);
    if (!c.shared.refused.empty()) {
      EXPECT_EQ(err, kForeignEntry);
      // Their entry at the path is not deleted; their link on the way is not followed.
      const bool at_path = path == f.dir / c.shared.refused;
      const std::string kind = c.shared.kind.substr(0, c.shared.kind.find(" of another user"));
      EXPECT_EQ(removal.refusal,
                (f.dir / c.shared.refused).string() + (at_path ? kind + kNotDeleted : c.shared.kind));
    } else {
      EXPECT_EQ(err, 0);
      EXPECT_TRUE(removal.found);
      EXPECT_EQ(removal.kept, f.dir / c.kept);
      EXPECT_EQ(removal.kept_reason, c.kept == "shared/rc.json" && c.shared.name == "our link to their file"
                                         ? "a file of another user in a shared folder"
                                         : "a symbolic link of another user in a shared folder");
      std::erase(expected, "mine/link.json");
    }
    f.expect_victim_unchanged();
    EXPECT_EQ(f.names(), expected);
  }
}

// A shared folder holding a folder of another user, "shared/d", in which our
// file lies, a folder of our own, "mine", holding files of the same names
// that must stay as they are, and our "home". Between the check and the act,
// that user puts a link to "mine" in the place of their folder. As root,
// another user is nobody; as a user (nobody), it is root, and the shared
// folder is a third user's.
struct Swapped {
  TempDir dir;
  fs::path shared = dir / "shared";
  fs::path theirs = shared / "d";
  fs::path mine = dir / "mine";
  fs::path home = dir / "home";
  uid_t us;
  uid_t them;

  explicit Swapped(bool as_root = true) : us(as_root ? 0 : kOther), them(as_root ? kOther : 0) {
    fs::create_directories(theirs);
    fs::create_directories(mine);
    fs::create_directories(home);
    ::chmod(dir.path.c_str(), 0755);
    own(shared, as_root ? 0 : kOther - 1, 01777);
    own(theirs, them, 0777);
    own(mine, us, 0700);
    own(home, us, 0700);
  }
  static void own(const fs::path& p, uid_t uid, mode_t mode) {
    ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
    if (mode != 0) ::chmod(p.c_str(), mode);
  }
  void swap() const {
    fs::rename(theirs, shared / "d.old");
    fs::create_symlink(mine, theirs);
    own(theirs, them, 0);
  }
  // A file of our own in `mine`, mode 0600, and one of the same name in their folder.
  void pair(const std::string& name) const {
    test::write_file(mine / name, "precious");
    test::write_file(theirs / name, "ours");
    own(mine / name, us, 0600);
    own(theirs / name, us, 0600);
  }
  // Runs `act` (which returns an errno) as us, with `swap` run as `hook`
  // sets it up; its result, and whether the swap ran.
  std::string run(const std::function<int(const std::function<void()>& swap)>& act) const {
    if (us == ::geteuid()) return std::to_string(act([this] { swap(); }));
    return test::text_from_child_with_parent(
        [&](const std::function<void()>& ask) {
          if (::setgroups(0, nullptr) != 0 || ::setgid(us) != 0 || ::setuid(us) != 0) return std::string("setuid failed");
          return std::to_string(act(ask));
        },
        [this] { swap(); });
  }
};

// Every entry a removal deletes (the file, the link to it, a save's
// leftover) is deleted in the folder it was found in: what a folder on the
// way was swapped for meanwhile is never reached.
TEST(RemovePrivateFile, DeletesOnlyWhatItChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  struct Case {
    std::string name;
    bool through_our_link;  // the path is our link to the file; else the file's own path
    std::string act_on;     // the name the swap comes before the deletion of
  };
  const std::vector<Case> cases = {
      {"the file itself", false, "rc.json"},
      {"the file at the end of our link", true, "rc.json"},
      {"a save's leftover beside the file", false, ".rc.json.abc123"},
      {"a save's leftover beside the file our link leads to", true, ".rc.json.abc123"},
  };
  for (const bool as_root : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((as_root ? "as root: " : "as a user: ") + c.name);
      Swapped s(as_root);
      s.pair("rc.json");
      s.pair(".rc.json.abc123");
      fs::path path = s.theirs / "rc.json";
      if (c.through_our_link) {
        fs::create_symlink(path, s.home / "link.json");
        Swapped::own(s.home / "link.json", s.us, 0);
        path = s.home / "link.json";
      }

      EXPECT_EQ(s.run([&](const std::function<void()>& swap) {
        test::act_seam::Before before(test::act_seam::Act::Delete, c.act_on, swap);
        Removal removal;
        const int err = remove_private_file(path, removal);
        return before.ran() && removal.found ? err : -100;
      }), "0");
      EXPECT_EQ(test::read_file(s.mine / "rc.json"), "precious");
      EXPECT_EQ(test::read_file(s.mine / ".rc.json.abc123"), "precious");
      // What was checked went.
      EXPECT_FALSE(fs::exists(s.shared / "d.old" / "rc.json"));
      EXPECT_FALSE(fs::exists(s.shared / "d.old" / ".rc.json.abc123"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(s.home / "link.json")));
    }
  }
}

// A missing folder is made in the folder the walk found before it, never
// through a link put in the place of one on the way; another user's link on
// the way is refused before anything is made.
TEST(SavePrivateFileThroughLinks, MakesFoldersOnlyWhereItLooked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  for (const bool as_root : {true, false}) {
    SCOPED_TRACE(as_root ? "as root: their folder swapped for a link as the folder is made"
                         : "as a user: their folder swapped for a link as the folder is made");
    Swapped s(as_root);
    EXPECT_EQ(s.run([&](const std::function<void()>& swap) {
      test::act_seam::Before before(test::act_seam::Act::MakeFolder, "sub", swap);
      std::string refusal;
      const int err = save_private_file_through_links(s.theirs / "sub" / "rc.json", "token", refusal);
      return before.ran() ? err : -100;
    }), "0");
    EXPECT_FALSE(fs::exists(s.mine / "sub"));
    EXPECT_EQ(test::read_file(s.shared / "d.old" / "sub" / "rc.json"), "token");
  }
  {
    SCOPED_TRACE("their link on the way");
    Swapped s;
    s.swap();
    for (const bool check_only : {true, false}) {
      std::string refusal;
      const fs::path path = s.theirs / "sub" / "rc.json";
      EXPECT_EQ(check_only ? check_private_save(path, refusal) : save_private_file_through_links(path, "token", refusal),
                kForeignEntry);
      EXPECT_EQ(refusal, s.theirs.string() + kLink);
      EXPECT_EQ(create_private_dirs(s.theirs / "sub", refusal), kForeignEntry);
      EXPECT_FALSE(fs::exists(s.mine / "sub"));
    }
  }
}

}  // namespace
}  // namespace quarn::io
