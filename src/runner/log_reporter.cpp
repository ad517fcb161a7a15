#include "runner/log_reporter.hpp"

#include <algorithm>
#include <deque>
#include <optional>

#include "client/client.hpp"
#include "client/session.hpp"
#include "runner/http.hpp"
#include "http/status.hpp"
#include "output/output.hpp"
#include "utf8/utf8.hpp"

namespace quarn::runner {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAttempts = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr auto kTimerPeriod = std::chrono::seconds(1);
constexpr auto kFinishLimit = std::chrono::seconds(60);
constexpr auto kFinishFirstPause = std::chrono::milliseconds(500);
constexpr auto kFinishLongestPause = std::chrono::seconds(8);

void note(const std::string& line) { output::eprint_line(line); }

// {"lines":[...]} written compactly, as nlohmann::json::dump writes it; the
// lines are valid UTF-8.
std::string lines_body(const std::deque<std::string>& lines) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t size = 16;
  for (const auto& line : lines) size += line.size() + 3;
  std::string out;
  out.reserve(size + size / 8);
  out += "{\"lines\":[";
  bool first = true;
  for (const auto& line : lines) {
    if (!first) out += ',';
    first = false;
    out += '"';
    for (const char ch : line) {
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
          } else {
            out += ch;
          }
      }
    }
    out += '"';
  }
  out += "]}";
  return out;
}

}  // namespace

std::vector<std::string> split_log_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

struct LogReporter::State {
  std::string url;
  std::string authorization;
  LogPoster poster;
  std::optional<Http> http;  // for the default poster; used under send_lock

  std::mutex lock;  // buffer, bytes, fresh, timers, kick
  std::deque<std::string> buffer;
  std::size_t bytes = 0;
  std::size_t fresh = 0;  // lines appended since the last flush took the buffer
  std::size_t timers = 0;  // flush timers running
  bool kick = false;      // a timer is asked to flush now
  std::condition_variable timer_cv;

  std::mutex send_lock;  // one flush at a time, so batches arrive in order

  PostOutcome post(std::string body) {
    if (poster) return poster(url, authorization, std::move(body));
    try {
      if (!http) http.emplace();
      client::Request request;
      request.method = "POST";
      request.url = url;
      request.headers = {{"Authorization", authorization}, {"Content-Type", "application/json"}};
      request.body = client::BytesBody{std::move(body)};
      return {http->send(std::move(request)).status, ""};
    } catch (const std::exception& e) {
      return {0, e.what()};
    }
  }

  // Up to three attempts; true when the batch was delivered.
  bool send_lines(const std::deque<std::string>& lines) {
    const std::string body = lines_body(lines);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const PostOutcome outcome = post(body);
      const bool last = attempt + 1 == kAttempts;
      if (outcome.status >= 200 && outcome.status <= 299) return true;
      if (outcome.status != 0) {
        const std::string status = http::status_text(static_cast<int>(outcome.status));
        if (last) {
          note("log upload failed after 2 retries (status " + status +
               "), lines kept for the next upload");
        } else {
          note("log upload failed (status " + status + "), retrying...");
        }
      } else if (last) {
        note("log upload error after 2 retries: " + outcome.error);
      } else {
        note("log upload error: " + outcome.error + ", retrying...");
      }
      if (!last) std::this_thread::sleep_for(kRetryPause);
    }
    return false;
  }

  void flush() {
    std::lock_guard<std::mutex> sending(send_lock);
    std::deque<std::string> batch;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (buffer.empty()) return;
      batch.swap(buffer);
      bytes = 0;
      fresh = 0;
    }
    bool delivered = false;
    try {
      delivered = send_lines(batch);
    } catch (...) {
      delivered = false;
    }
    if (delivered) return;

    // Back in front of whatever came in meanwhile, oldest lines dropped past the cap.
    std::lock_guard<std::mutex> guard(lock);
    std::size_t batch_bytes = 0;
    for (const auto& line : batch) batch_bytes += line.size();
    for (auto& line : buffer) batch.push_back(std::move(line));
    buffer.swap(batch);
    bytes += batch_bytes;
    bool dropped = false;
    while (!buffer.empty() && (buffer.size() > kMaxBufferedLines || bytes > kMaxBufferedBytes)) {
      bytes -= buffer.front().size();
      buffer.pop_front();
      dropped = true;
    }
    if (dropped) note("log upload failed after 2 retries, dropping lines");
  }
};

LogReporter::LogReporter(std::string_view server_url, std::string_view job_id,
                         std::string_view runner_token)
    : LogReporter(server_url, job_id, runner_token, LogPoster{}) {}

LogReporter::LogReporter(std::string_view server_url, std::string_view job_id,
                         std::string_view runner_token, LogPoster poster)
    : state_(std::make_shared<State>()) {
  state_->url = std::string(client::without_trailing_slashes(server_url)) + "/api/v1" +
                client::path("/runners/jobs/{}/logs", job_id);
  state_->authorization = "Bearer " + std::string(runner_token);
  state_->poster = std::move(poster);
}

const std::string& LogReporter::logs_url() const noexcept { return state_->url; }

void LogReporter::append(std::string_view text) const {
  std::string repaired;
  if (!utf8::is_valid(text)) {
    repaired = utf8::lossy(text);
    text = repaired;
  }
  std::vector<std::string> lines;
  if (text.find('\n') == std::string_view::npos) {
    if (!text.empty()) lines.emplace_back(text);
  } else {
    lines = split_log_lines(text);
  }
  if (lines.empty()) return;
  bool flush_here = false;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    for (auto& line : lines) {
      state_->bytes += line.size();
      state_->buffer.push_back(std::move(line));
    }
    state_->fresh += lines.size();
    if (state_->fresh >= kFlushThreshold) {
      const bool backlog =
          state_->buffer.size() >= kBacklogLines || state_->bytes >= kBacklogBytes;
      if (state_->timers > 0 && !backlog) {
        if (!state_->kick) {
          state_->kick = true;
          state_->timer_cv.notify_all();
        }
      } else {
        flush_here = true;
      }
    }
  }
  if (flush_here) flush();
}

void LogReporter::flush() const { state_->flush(); }

std::size_t LogReporter::pending() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->buffer.size();
}

void LogReporter::finish() const {
  const Clock::time_point deadline = Clock::now() + kFinishLimit;
  auto pause = kFinishFirstPause;
  while (true) {
    flush();
    if (pending() == 0) return;
    const auto now = Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::milliseconds>(pause * 2, kFinishLongestPause);
  }
}

struct FlushTimer::Control {
  std::shared_ptr<LogReporter::State> state;
  bool stop = false;  // under state->lock
};

FlushTimer LogReporter::start_flush_timer() const {
  FlushTimer timer;
  timer.control_ = std::make_shared<FlushTimer::Control>();
  timer.control_->state = state_;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    ++state_->timers;
  }
  timer.thread_ = std::thread([control = timer.control_] {
    State& state = *control->state;
    Clock::time_point next = Clock::now();
    while (true) {
      bool ticked;
      {
        std::unique_lock<std::mutex> lock(state.lock);
        state.timer_cv.wait_until(lock, next, [&] { return control->stop || state.kick; });
        if (control->stop) {
          --state.timers;
          return;
        }
        state.kick = false;
        ticked = Clock::now() >= next;
      }
      state.flush();
      if (ticked) next += kTimerPeriod;
    }
  });
  return timer;
}

FlushTimer::FlushTimer(FlushTimer&&) noexcept = default;

FlushTimer& FlushTimer::operator=(FlushTimer&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

FlushTimer::~FlushTimer() { stop(); }

void FlushTimer::stop() {
  if (control_) {
    std::lock_guard<std::mutex> lock(control_->state->lock);
    control_->stop = true;
    control_->state->timer_cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace quarn::runner
