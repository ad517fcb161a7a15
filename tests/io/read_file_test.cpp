#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "io/private_file.hpp"
#include "io/write_all.hpp"
#include "support/files.hpp"

namespace quarn::io {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// What a fifo, a device or a file past the bound in a file's place does to
// the reader: a regular file only for the files quarn finds by itself, every
// kind for a file named on the command line, and never more than the bound
// (and one byte) in memory. A fifo nobody writes to is refused at once: the
// open does not wait for a writer.
TEST(ReadFile, OnlyARegularFileUpToTheBoundForTheFilesQuarnFinds) {
  TempDir dir;
  const std::string at_bound(kMaxReadBytes, 'a');
  test::write_file(dir / "at-bound", at_bound);
  test::write_file(dir / "past-bound", at_bound + "b");
  test::write_file(dir / "empty", "");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "folder");

  struct Case {
    std::string name;
    Accept accept;
    int result;
    std::size_t size;  // of what was read
  };
  const std::vector<Case> cases = {
      {"at-bound", Accept::RegularFile, 0, kMaxReadBytes},
      {"at-bound", Accept::AnyFile, 0, kMaxReadBytes},
      {"empty", Accept::RegularFile, 0, 0},
      {"past-bound", Accept::RegularFile, kFileTooLarge, 0},
      {"past-bound", Accept::AnyFile, kFileTooLarge, 0},
      {"fifo", Accept::RegularFile, kNotRegularFile, 0},
      {"zero", Accept::RegularFile, kNotRegularFile, 0},
      {"zero", Accept::AnyFile, kFileTooLarge, 0},
      {"folder", Accept::RegularFile, EISDIR, 0},
      {"folder", Accept::AnyFile, EISDIR, 0},
      {"missing", Accept::RegularFile, ENOENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.accept == Accept::AnyFile ? ", any file" : ", regular only"));
    std::string out = "left from before";
    EXPECT_EQ(read_file(dir / c.name, out, c.accept), c.result);
    EXPECT_EQ(out.size(), c.size);
    if (c.result == 0 && c.size > 0) {
      EXPECT_EQ(out, at_bound);
    }
  }
  // A device the command line names is read as any file is.
  std::string out = "x";
  EXPECT_EQ(read_file("/dev/null", out, Accept::AnyFile), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file("/dev/null", out), kNotRegularFile);
}

// A pipe (say "<(ssh-keygen -y -f key)" on a command line) tells no size: it
// is read up to the bound, and refused one byte past it, while its writer
// still has more.
TEST(ReadFile, APipeIsReadUpToTheBound) {
  struct Case {
    std::string name;
    std::size_t written;
    int result;
  };
  for (const Case& c : std::vector<Case>{{"at the bound", kMaxReadBytes, 0},
                                         {"past the bound", kMaxReadBytes + 1, kFileTooLarge},
                                         {"far past the bound", 4 * kMaxReadBytes, kFileTooLarge}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
      // Writes until the reader goes: what it does not take fails with EPIPE,
      // and SIGPIPE, held back in this thread, goes with it.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      write_all(fds[1], std::string(c.written, 'p'));
      ::close(fds[1]);
    });
    std::string out;
    const int result = read_file("/proc/self/fd/" + std::to_string(fds[0]), out, Accept::AnyFile);
    ::close(fds[0]);
    writer.join();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out.size(), c.result == 0 ? c.written : 0);
  }
}

TEST(ReadFile, RefusalTexts) {
  EXPECT_EQ(refusal_text(kNotRegularFile), "not a regular file");
  EXPECT_EQ(refusal_text(kFileTooLarge), "larger than 1 MiB");
  EXPECT_EQ(refusal_text(ENOENT), "");
  EXPECT_EQ(kMaxReadBytes, std::size_t{1} << 20);
}

}  // namespace
}  // namespace quarn::io
