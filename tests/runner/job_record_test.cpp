/*
 * Checks how JobRecord::from_claim turns a parsed claim reply into job fields. The reply may hold
 * the job under "job" or be the job object itself; anything else decodes to a job with id
 * "unknown" and nothing set. A member of the wrong JSON type is treated as absent rather than as
 * an error, and this holds inside env, services and artifact specs too.
 */
#include "runner/job_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn::runner {
namespace {

// What a claim's reply decodes to: members of another type count as absent,
// and a reply that holds no job object decodes to a job without anything.
TEST(JobRecord, MistypedMembersCountAsAbsent) {
  struct Case {
    std::string reply;
    std::string id;
    std::optional<std::string> command;
    std::optional<std::uint64_t> timeout;
  };
  // A timeout is kept only as a non-negative whole number: -5, 1.5, 1e3 (read as a float) and "30"
  // are all absent.
  const std::vector<Case> cases = {
      {R"({"job":{"id":"j1","command":"make","timeout_seconds":30}})", "j1", "make", 30},
      {R"({"id":"j2","command":"make"})", "j2", "make", std::nullopt},
      {R"({"id":42,"command":["make"],"timeout_seconds":-5})", "unknown", std::nullopt, std::nullopt},
      {R"({"id":null,"command":"x","timeout_seconds":1.5})", "unknown", "x", std::nullopt},
      {R"({"command":"x","timeout_seconds":1e3})", "unknown", "x", std::nullopt},
      {R"({"command":"x","timeout_seconds":"30"})", "unknown", "x", std::nullopt},
      {R"({"job":null})", "unknown", std::nullopt, std::nullopt},
      {R"(["j3","make"])", "unknown", std::nullopt, std::nullopt},
      {R"("make")", "unknown", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The text goes through the JSON document first, as a real claim body would.
    const JobRecord job = JobRecord::from_claim(json::Document::from_body(c.reply));
    EXPECT_EQ(job.id, c.id);
    EXPECT_EQ(job.command, c.command);
    EXPECT_EQ(job.timeout_seconds, c.timeout);
  }
}

TEST(JobRecord, VariablesServicesAndArtifacts) {
  const JobRecord job = JobRecord::from_claim(json::Document::from_body(R"({
    "command": "x", "image": 3, "repo_clone_url": "u", "commit_sha": false,
    "env": {"A": "1", "B": 1, "C": null},
    "services": {"db": {"image": "postgres", "env": {"P": 2}, "ports": [5432, "1:2"], "port": -1},
                 "odd": "redis", "none": null},
    "artifact_specs": [{"name": "a", "path": "x"}, {"name": "b"}]
  })"));
  EXPECT_EQ(job.image, std::nullopt);
  EXPECT_EQ(job.repo_clone_url, "u");
  EXPECT_EQ(job.commit_sha, std::nullopt);
  // Env keys with a non-string value stay, with no value, rather than being dropped.
  EXPECT_EQ(job.env, (std::map<std::string, std::optional<std::string>>{
                         {"A", "1"}, {"B", std::nullopt}, {"C", std::nullopt}}));
  // Every service key stays; a value that is not an object ("redis", null) becomes an empty entry.
  ASSERT_EQ(job.services.size(), 3u);
  const auto& db = job.services.at("db");
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->image, "postgres");
  // Only string ports keep a value; 5432 and a port of -1 count as absent.
  EXPECT_EQ(db->ports, (std::vector<std::optional<std::string>>{std::nullopt, "1:2"}));
  EXPECT_EQ(db->port, std::nullopt);
  EXPECT_FALSE(job.services.at("odd").has_value());
  EXPECT_FALSE(job.services.at("none").has_value());
  // The spec without a path is left out, so one of the two remains.
  ASSERT_EQ(job.artifact_specs.size(), 1u);
  EXPECT_EQ(job.artifact_specs[0].path, "x");
  // Services given as an array and env given as a string leave both empty.
  EXPECT_TRUE(
      JobRecord::from_claim(json::Document::from_body(R"({"services": [], "env": "A=1"})")).services.empty());
}

}  // namespace
}  // namespace quarn::runner
