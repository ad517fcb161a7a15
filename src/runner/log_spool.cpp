#include "runner/log_spool.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "errors.hpp"
#include "io/signal_cleanup.hpp"

namespace quarn::runner {

namespace {

// How much is read or written at a time.
constexpr std::size_t kChunk = std::size_t{256} << 10;

// A read-write file of the runner's own in the folder that no path leads to.
io::Fd make_file(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return io::Fd(fd);
  // A file system without nameless files: a named one, its name removed at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw Error(os_error_text(errno));
  // A signal that ends the process before the name is gone takes it along.
  std::string name = (folder / ".quarn-log-XXXXXX").string();
  io::RemovedOnSignal named;
  fd = named.open_unique(name);
  if (fd < 0) throw Error(os_error_text(errno));
  io::Fd file(fd);
  if (::unlink(name.c_str()) != 0) throw Error(os_error_text(errno));
  return file;
}

// 0, or the errno of the failure.
int write_at(int fd, std::string_view data, std::uint64_t at) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace

LogSpool::LogSpool(std::filesystem::path folder, std::uint64_t limit)
    : folder_(std::move(folder)), limit_(limit) {}

std::uint64_t LogSpool::bytes() const noexcept {
  if (lines_ == 0) return 0;
  return size_ - ahead_at_ - pos_ - lines_;
}

void LogSpool::fail(int err) {
  usable_ = false;
  throw Error(os_error_text(err));
}

bool LogSpool::put(const std::deque<std::string>& lines, std::size_t bytes) {
  if (!usable_) throw Error("the log spool failed before");
  if (lines.empty()) return true;
  const std::uint64_t adding = std::uint64_t{bytes} + lines.size();
  if (size_ + adding > limit_) return false;
  if (!fd_) {
    try {
      const std::filesystem::path folder = folder_.empty() ? std::filesystem::temp_directory_path() : folder_;
      fd_ = make_file(folder);
    } catch (const std::filesystem::filesystem_error& e) {
      usable_ = false;
      throw Error(os_error_text(e.code().value()));
    } catch (const Error&) {
      usable_ = false;
      throw;
    }
  }
  // Written a piece at a time; the size moves only once all of it is in, so
  // a failed write leaves nothing of these lines to be read.
  std::string piece;
  piece.reserve(kChunk);
  std::uint64_t at = size_;
  for (const std::string& line : lines) {
    if (piece.size() + line.size() + 1 > kChunk && !piece.empty()) {
      if (int err = write_at(fd_.get(), piece, at)) fail(err);
      at += piece.size();
      piece.clear();
    }
    if (line.size() + 1 > kChunk) {
      // A long line goes straight from where it is.
      if (int err = write_at(fd_.get(), line, at)) fail(err);
      at += line.size();
      piece += '\n';
      continue;
    }
    piece += line;
    piece += '\n';
  }
  if (int err = write_at(fd_.get(), piece, at)) fail(err);
  size_ = at + piece.size();
  lines_ += lines.size();
  return true;
}

std::string_view LogSpool::front() {
  while (true) {
    const std::size_t lf = ahead_.find('\n', pos_);
    if (lf != std::string::npos) {
      front_end_ = lf;
      return std::string_view(ahead_).substr(pos_, lf - pos_);
    }
    // Keep what is not taken, and read on after it.
    ahead_at_ += pos_;
    ahead_.erase(0, pos_);
    pos_ = 0;
    if (ahead_.capacity() > 4 * kChunk && ahead_.size() < kChunk) std::string(ahead_).swap(ahead_);
    const std::uint64_t from = ahead_at_ + ahead_.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size_ - from));
    if (want == 0) {
      clear();
      fail(EIO);  // the file ends inside a line: not as it was written
    }
    const std::size_t had = ahead_.size();
    ahead_.resize(had + want);
    ssize_t n;
    do {
      n = ::pread(fd_.get(), ahead_.data() + had, want, static_cast<off_t>(from));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      clear();
      fail(err);
    }
    ahead_.resize(had + static_cast<std::size_t>(n));
  }
}

void LogSpool::pop() {
  pos_ = front_end_ + 1;
  if (--lines_ == 0) clear();
}

void LogSpool::clear() {
  lines_ = 0;
  size_ = 0;
  ahead_at_ = 0;
  pos_ = 0;
  front_end_ = 0;
  std::string().swap(ahead_);
  // Its disk space goes back; should that fail, later lines overwrite it.
  if (fd_) (void)::ftruncate(fd_.get(), 0);
}

}  // namespace quarn::runner
