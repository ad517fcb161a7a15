#include "runner/log_spool.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "errors.hpp"
#include "support/files.hpp"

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
  EXPECT_TRUE(spool.usable());
}

// A folder where no file can be made: the error says why, and the spool
// takes nothing more.
TEST(LogSpool, AFolderThatCannotHoldTheFileIsAnError) {
  test::TempDir dir;
  LogSpool spool(dir.path / "missing", std::uint64_t{1} << 30);
  try {
    spool.put(Lines{"a"}, 1);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), os_error_text(ENOENT));
  }
  EXPECT_FALSE(spool.usable());
  EXPECT_EQ(spool.lines(), 0u);
}

}  // namespace
}  // namespace quarn::runner
