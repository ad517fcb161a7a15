#include "runner/log_spool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "errors.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"

namespace quarn::runner {
namespace {

using Lines = std::deque<std::string>;

std::size_t bytes_of(const Lines& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.size();
  return n;
}

std::vector<std::string> take_all(LogSpool& spool) {
  std::vector<std::string> out;
  while (spool.lines() > 0) {
    out.emplace_back(spool.front());
    spool.pop();
  }
  return out;
}

// Lines come back as they went in, in order, whatever they hold and however
// long they are, also when more go in while some are still waiting; the
// folder shows no file at any time.
TEST(LogSpool, LinesComeBackInOrderFromAFileWithNoName) {
  test::TempDir dir;
  LogSpool spool(dir.path, std::uint64_t{1} << 30);
  const std::string long_line(600 << 10, 'x');
  const Lines first = {"", "a\rb", "caf\xC3\xA9", long_line, "  "};
  const Lines second = {"after", std::string(300, 'y')};
  ASSERT_TRUE(spool.put(first, bytes_of(first)));
  EXPECT_EQ(spool.lines(), 5u);
  EXPECT_EQ(spool.bytes(), bytes_of(first));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
  EXPECT_EQ(spool.front(), "");
  spool.pop();
  EXPECT_EQ(spool.front(), "a\rb");
  spool.pop();
  ASSERT_TRUE(spool.put(second, bytes_of(second)));
  EXPECT_EQ(spool.lines(), 5u);
  EXPECT_EQ(take_all(spool), (std::vector<std::string>{"caf\xC3\xA9", long_line, "  ", "after", second[1]}));
  EXPECT_EQ(spool.bytes(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// The limit counts what waits: lines that would pass it are not taken, and
// once every line has been taken the whole room is there again.
TEST(LogSpool, TheLimitCountsWhatWaits) {
  test::TempDir dir;
  LogSpool spool(dir.path, 10);
  const Lines four = {"abcd"};  // 5 bytes with its line feed
  ASSERT_TRUE(spool.put(four, 4));
  ASSERT_TRUE(spool.put(four, 4));
  EXPECT_FALSE(spool.put(Lines{"a"}, 1));
  EXPECT_EQ(spool.lines(), 2u);
  EXPECT_EQ(take_all(spool), (std::vector<std::string>{"abcd", "abcd"}));
  EXPECT_TRUE(spool.put(Lines{"abcdefghi"}, 9));
  EXPECT_EQ(take_all(spool), (std::vector<std::string>{"abcdefghi"}));
  // A refusal is no failure: the spool goes on taking lines.
  EXPECT_TRUE(spool.put(Lines{"z"}, 1));
  EXPECT_EQ(take_all(spool), (std::vector<std::string>{"z"}));
}

// A folder where no file can be made: the error says why, nothing is in the
// spool, and once the folder is there the spool takes lines again.
TEST(LogSpool, AFolderThatCannotHoldTheFileIsAnErrorUntilItCan) {
  test::TempDir dir;
  LogSpool spool(dir.path / "missing", std::uint64_t{1} << 30);
  try {
    spool.put(Lines{"a"}, 1);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), os_error_text(ENOENT));
  }
  EXPECT_EQ(spool.lines(), 0u);
  std::filesystem::create_directory(dir.path / "missing");
  ASSERT_TRUE(spool.put(Lines{"b", "c"}, 2));
  EXPECT_EQ(take_all(spool), (std::vector<std::string>{"b", "c"}));
}

// A write that the file system refuses part-way (here the file-size limit:
// EFBIG, as a full disk gives ENOSPC) is an error that leaves the spool as
// it was: the lines in it come back whole, none of the refused ones, and a
// later write that fits goes in after them.
TEST(LogSpool, AWriteThatFailsLeavesTheSpoolAsItWas) {
  test::TempDir dir;
  const std::string report = test::text_from_child([&] {
    std::string out;
    ::signal(SIGXFSZ, SIG_IGN);
    LogSpool spool(dir.path, std::uint64_t{1} << 30);
    const Lines before = {"one", std::string(1000, 'b'), "three"};
    if (!spool.put(before, bytes_of(before))) return std::string("first put refused");
    const rlimit small{8192, 8192};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return std::string("no limit");
    try {
      const Lines big(100, std::string(1000, 'x'));  // 100 KB: past the 8 KiB the file may have
      spool.put(big, bytes_of(big));
      out += "no error;";
    } catch (const Error& e) {
      out += e.text() + ";";
    }
    out += std::to_string(spool.lines()) + ";";
    const Lines after = {"after"};
    if (!spool.put(after, 5)) out += "refused;";
    for (const std::string& line : take_all(spool)) out += line.substr(0, 5) + ",";
    return out;
  });
  EXPECT_EQ(report, os_error_text(EFBIG) + ";3;one,bbbbb,three,after,");
}

// The bytes of the files that the process holds open in the folder, as the
// disk counts them (st_blocks).
std::uint64_t disk_use_in(const std::filesystem::path& folder) {
  std::uint64_t sum = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with(folder.string() + "/")) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) sum += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return sum;
}

// Whether the folder's file system gives back the middle of a file.
bool punches_holes(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string data(1 << 16, 'x');
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                  ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1 << 15) == 0;
  ::close(fd);
  return ok;
}

// A reader that keeps up but stays behind: 48 MiB pass through a spool whose
// limit is 256 KiB while about 150 KiB wait. Every put is taken, every line
// comes back in order, and the disk holds little more than what waits, not
// what passed. Then, with the reader gone, the lines that would take what
// waits past the limit are refused.
TEST(LogSpool, MuchMorePassesThroughThanTheLimitWhileLittleWaits) {
  test::TempDir dir;
  constexpr std::uint64_t kLimit = 256 << 10;
  LogSpool spool(dir.path, kLimit);
  const bool holes = punches_holes(dir.path);
  const auto line = [](std::size_t n) {
    char head[32];
    std::snprintf(head, sizeof head, "%09zu ", n);
    return std::string(head) + std::string(90, 'x');  // 100 bytes
  };
  std::size_t written = 0;
  std::size_t read = 0;
  std::uint64_t most_on_disk = 0;
  std::uint64_t waited_then = 0;
  while (written < 500000) {  // 100 bytes and a line feed each: 48 MiB
    Lines lines;
    for (int i = 0; i < 500; ++i) lines.push_back(line(written + lines.size()));
    ASSERT_TRUE(spool.put(lines, bytes_of(lines))) << "refused after " << written << " lines, "
                                                     << spool.bytes() << " bytes waiting";
    written += lines.size();
    // Taken down to 1,000 lines waiting: between 100 KB and 150 KB wait.
    while (spool.lines() > 1000) {
      ASSERT_EQ(spool.front(), line(read)) << "line " << read;
      spool.pop();
      ++read;
    }
    const std::uint64_t on_disk = disk_use_in(dir.path);
    if (on_disk > most_on_disk) {
      most_on_disk = on_disk;
      waited_then = spool.bytes() + spool.lines();
    }
  }
  // Given back a MiB at a time, in whole pages.
  if (holes) {
    EXPECT_LE(most_on_disk, waited_then + (std::uint64_t{2} << 20)) << "waited " << waited_then;
  } else {
    std::fprintf(stderr, "the file system punches no holes: most on disk %llu bytes\n",
                 static_cast<unsigned long long>(most_on_disk));
  }
  // What waits past the limit is refused, and what waited is kept.
  Lines more;
  while (spool.bytes() + spool.lines() + bytes_of(more) + more.size() + 101 <= kLimit) {
    more.push_back(line(written + more.size()));
  }
  ASSERT_TRUE(spool.put(more, bytes_of(more)));
  written += more.size();
  EXPECT_FALSE(spool.put(Lines{line(written)}, 100));
  while (spool.lines() > 0) {
    ASSERT_EQ(spool.front(), line(read));
    spool.pop();
    ++read;
  }
  EXPECT_EQ(read, written);
  EXPECT_EQ(spool.bytes(), 0u);
}

}  // namespace
}  // namespace quarn::runner
