// The runner's readers of untrusted input: its configuration file and the
// reply to a claim. The configuration reads or fails with DecodeError, and
// what it reads is written and read back the same; a claim's reply never
// fails the runner, and its job reads from the text as from the parsed value.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "errors.hpp"
#include "record/record.hpp"
#include "runner/config.hpp"
#include "runner/http.hpp"
#include "runner/job_record.hpp"
#include "support/parsed_oracle.hpp"

namespace {

using nlohmann::json;
using quarn::fuzz::check;
using quarn::fuzz::too_deep;
namespace runner = quarn::runner;

bool same(const runner::ServiceDefinition& a, const runner::ServiceDefinition& b) {
  return a.image == b.image && a.env == b.env && a.ports == b.ports && a.port == b.port;
}

bool same(const runner::Services& a, const runner::Services& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && x.second.has_value() == y.second.has_value() &&
           (!x.second || same(*x.second, *y.second));
  });
}

bool same(const std::vector<runner::ArtifactSpec>& a, const std::vector<runner::ArtifactSpec>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.name == y.name && x.path == y.path;
  });
}

// Every field of the job.
bool same(const runner::JobRecord& a, const runner::JobRecord& b) {
  return a.id == b.id && a.command == b.command && a.image == b.image &&
         a.repo_clone_url == b.repo_clone_url && a.commit_sha == b.commit_sha &&
         a.timeout_seconds == b.timeout_seconds && same(a.services, b.services) && a.env == b.env &&
         same(a.artifact_specs, b.artifact_specs);
}

void configuration(std::string_view text) {
  runner::RunnerConfig cfg;
  try {
    cfg = runner::RunnerConfig::from_text(text);
  } catch (const quarn::record::DecodeError&) {
    return;
  }
  check(runner::RunnerConfig::from_text(cfg.to_text()) == cfg,
        "a configuration read is written and read back the same");
}

void claim(std::string_view text) {
  runner::HttpReply reply;
  reply.status = 200;
  reply.body = std::string(text);
  std::optional<runner::JobRecord> job;
  try {
    job = runner::JobRecord::from_claim(std::move(reply).json());
  } catch (const quarn::Error&) {
    // nlohmann reads a text nested past the reader's limit, or with a byte
    // order mark or a NUL byte, that the reader refuses.
    check(json::parse(text, nullptr, false).is_discarded() || text.find('\0') != std::string::npos ||
              text.substr(0, 3) == "\xEF\xBB\xBF" || too_deep(text),
          "a claim's reply fails only when it is no JSON");
    return;
  }
  const json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return;
  const json* inner = quarn::test::parsed::member(parsed, "job");
  const json& value = inner ? *inner : parsed;
  // Every field is lenient: only a value that is no object at all reads as no job.
  const runner::JobRecord from_value = value.is_object()
                                           ? quarn::test::parsed::from_json<runner::JobRecord>(value)
                                           : runner::JobRecord{};
  check(same(*job, from_value), "a claimed job reads from the text as from the parsed value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = quarn::fuzz::text_of(data, size);
  configuration(text);
  claim(text);
  return 0;
}
