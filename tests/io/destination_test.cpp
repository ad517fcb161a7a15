#include "io/destination.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace quarn::io {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The folder and name a path leads to, links followed as an open follows
// them: a relative target from the link's folder, ".." from where a link led.
TEST(FindDestination, FollowsLinksAsAnOpenDoes) {
  TempDir dir;
  const fs::path top = dir.path;
  fs::create_directories(top / "sub" / "deep");
  test::write_file(top / "file.txt", "x");
  fs::create_symlink("sub/x.bin", top / "to-sub");          // relative, from its own folder
  fs::create_symlink(top / "sub" / "deep", top / "to-deep");  // absolute, to a folder
  fs::create_symlink("../y.bin", top / "sub" / "deep" / "up");
  fs::create_symlink("loop", top / "loop");
  fs::create_symlink("/", top / "to-root");

  struct Case {
    std::string path;  // below top
    int error;
    fs::path folder;   // with no error: the folder of the entry, and its name
    std::string name;
  };
  const std::vector<Case> cases = {
      {"new.bin", 0, top, "new.bin"},
      {"file.txt", 0, top, "file.txt"},
      {"sub/../new.bin", 0, top, "new.bin"},
      {"to-sub", 0, top / "sub", "x.bin"},
      {"to-deep/z.bin", 0, top / "sub" / "deep", "z.bin"},
      {"to-deep/../z.bin", 0, top / "sub", "z.bin"},  // ".." from where the link led
      {"sub/deep/up", 0, top / "sub", "y.bin"},
      {"loop", ELOOP, {}, ""},
      {"sub/", EISDIR, {}, ""},
      {"sub/..", EISDIR, {}, ""},
      {"to-root", EISDIR, {}, ""},
      {"missing/x.bin", ENOENT, {}, ""},
      {"file.txt/x.bin", ENOTDIR, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Destination d;
    ASSERT_EQ(find_destination(top / c.path, d), c.error);
    if (c.error != 0) continue;
    EXPECT_EQ(d.name, c.name);
    struct stat got {}, want {};
    ASSERT_EQ(::fstat(d.folder.get(), &got), 0);
    ASSERT_EQ(::stat(c.folder.c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
    EXPECT_EQ(got.st_dev, want.st_dev);
  }
}

// /dev/stdout leads to a link of /proc that only the system can follow: it is
// the entry found, for the system to open.
TEST(FindDestination, ALinkOfProcIsLeftToTheSystem) {
  std::error_code ec;
  if (!fs::is_symlink("/dev/stdout", ec) || !fs::exists("/proc/self/fd/1", ec)) {
    GTEST_SKIP() << "no /dev/stdout link to /proc here";
  }
  Destination d;
  ASSERT_EQ(find_destination("/dev/stdout", d), 0);
  EXPECT_EQ(d.name, "1");
  struct stat folder {}, fds {};
  ASSERT_EQ(::fstat(d.folder.get(), &folder), 0);
  ASSERT_EQ(::stat("/proc/self/fd", &fds), 0);
  EXPECT_EQ(folder.st_ino, fds.st_ino);
}

}  // namespace
}  // namespace quarn::io
