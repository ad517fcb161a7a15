#include "runner/job_record.hpp"

#include <nlohmann/json.hpp>

namespace quarn::runner {

JobRecord JobRecord::from_claim(const nlohmann::json& reply) {
  if (const nlohmann::json* job = record::member(reply, "job")) return from_json(*job);
  return from_json(reply);
}

JobRecord JobRecord::from_json(const nlohmann::json& job) {
  // Every field is lenient: only a value that is no object at all fails.
  if (!job.is_object()) return JobRecord{};
  return record::from_json<JobRecord>(job);
}

}  // namespace quarn::runner
