/*
 * Decodes a claimed job's JSON through its record schema, reading a claim's "job" member when it
 * has one; any non-object yields a default JobRecord.
 */
#include "runner/job_record.hpp"

#include <nlohmann/json.hpp>

namespace quarn::runner {

JobRecord JobRecord::from_claim(const json::Value& reply) {
  if (const std::optional<json::Value> job = record::member(reply, "job")) return from_value(*job);
  return from_value(reply);
}

JobRecord JobRecord::from_value(const json::Value& job) {
  if (!job.is_object()) return JobRecord{};
  return record::decode<JobRecord>(job);
}

}  // namespace quarn::runner
