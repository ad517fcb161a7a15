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
// What has been read is given back once this much of it has gathered, in
// whole pages.
constexpr std::uint64_t kFreeStep = std::uint64_t{1} << 20;
constexpr std::uint64_t kPage = 4096;
// New lines go to a fresh file once this much of the one they would go to has
// been read: it keeps offsets small, and the disk use near what waits where
// the file system cannot give back the middle of a file.
constexpr std::uint64_t kFreshFileAfter = std::uint64_t{16} << 20;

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

void LogSpool::lost(int err) {
  clear();
  files_.clear();
  throw Error(os_error_text(err));
}

bool LogSpool::put(const std::deque<std::string>& lines, std::size_t bytes) {
  if (lines.empty()) return true;
  const std::uint64_t adding = std::uint64_t{bytes} + lines.size();
  if (bytes_ + lines_ + adding > limit_) return false;
  // The file written last, unless the file being read has been read far
  // enough: then a fresh one after it.
  const bool fresh = files_.empty() || (files_.size() == 1 && ahead_at_ + pos_ >= kFreshFileAfter);
  if (fresh) {
    File file;
    try {
      const std::filesystem::path folder = folder_.empty() ? std::filesystem::temp_directory_path() : folder_;
      file.fd = make_file(folder);
    } catch (const std::filesystem::filesystem_error& e) {
      throw Error(os_error_text(e.code().value()));
    }
    files_.push_back(std::move(file));
  }
  File& file = files_.back();
  // Written a piece at a time; the size moves only once all of it is in, so
  // a failed write leaves nothing of these lines to be read.
  const auto failed = [&](int err) {
    if (fresh) {
      files_.pop_back();
    } else {
      (void)::ftruncate(file.fd.get(), static_cast<off_t>(file.size));  // what did get in goes back
    }
    throw Error(os_error_text(err));
  };
  std::string piece;
  piece.reserve(kChunk);
  std::uint64_t at = file.size;
  for (const std::string& line : lines) {
    if (piece.size() + line.size() + 1 > kChunk && !piece.empty()) {
      if (int err = write_at(file.fd.get(), piece, at)) failed(err);
      at += piece.size();
      piece.clear();
    }
    if (line.size() + 1 > kChunk) {
      // A long line goes straight from where it is.
      if (int err = write_at(file.fd.get(), line, at)) failed(err);
      at += line.size();
      piece += '\n';
      continue;
    }
    piece += line;
    piece += '\n';
  }
  if (int err = write_at(file.fd.get(), piece, at)) failed(err);
  file.size = at + piece.size();
  file.lines += lines.size();
  lines_ += lines.size();
  bytes_ += bytes;
  return true;
}

std::string_view LogSpool::front() {
  const File& file = files_.front();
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
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, file.size - from));
    if (want == 0) lost(EIO);  // the file ends inside a line: not as it was written
    const std::size_t had = ahead_.size();
    ahead_.resize(had + want);
    ssize_t n;
    do {
      n = ::pread(file.fd.get(), ahead_.data() + had, want, static_cast<off_t>(from));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) lost(n < 0 ? errno : EIO);
    ahead_.resize(had + static_cast<std::size_t>(n));
  }
}

void LogSpool::pop() {
  File& file = files_.front();
  bytes_ -= front_end_ - pos_;
  pos_ = front_end_ + 1;
  --lines_;
  if (--file.lines > 0) {
    free_read();
  } else if (files_.size() > 1) {
    // Read to its end: it goes, and reading goes on in the file after it.
    files_.pop_front();
    next_file();
  } else {
    clear();
  }
}

void LogSpool::free_read() {
  if (!punches_) return;
  File& file = files_.front();
  const std::uint64_t to = (ahead_at_ + pos_) / kPage * kPage;
  if (to < file.freed + kFreeStep) return;
  if (::fallocate(file.fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(file.freed),
                  static_cast<off_t>(to - file.freed)) != 0) {
    // A file system that cannot: the fresh file after kFreshFileAfter bounds
    // what stays; any other failure costs only the space.
    if (errno == EOPNOTSUPP || errno == ENOSYS) punches_ = false;
    return;
  }
  file.freed = to;
}

void LogSpool::next_file() {
  ahead_at_ = 0;
  pos_ = 0;
  front_end_ = 0;
  std::string().swap(ahead_);
}

void LogSpool::clear() {
  lines_ = 0;
  bytes_ = 0;
  next_file();
  while (files_.size() > 1) files_.pop_back();
  if (!files_.empty()) {
    File& file = files_.front();
    file.size = 0;
    file.lines = 0;
    file.freed = 0;
    // Its disk space goes back; should that fail, later lines overwrite it.
    (void)::ftruncate(file.fd.get(), 0);
  }
}

}  // namespace quarn::runner
