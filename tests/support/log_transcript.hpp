// What a job log stream wrote, as runs of one stream: 'o' standard output, 'e'
// standard error. Shared by the job log tests and the job log fuzz target.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/ci_log.hpp"

namespace quarn::test {

using Transcript = std::vector<std::pair<char, std::string>>;

class LogRecorder : public commands::ci::LogOutput {
 public:
  void out(std::string_view text) override { add('o', text); }
  void err(std::string_view text) override { add('e', text); }
  Transcript written;

 private:
  void add(char stream, std::string_view text) {
    if (written.empty() || written.back().first != stream) written.emplace_back(stream, "");
    written.back().second.append(text);
  }
};

}  // namespace quarn::test
