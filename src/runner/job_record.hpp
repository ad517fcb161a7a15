// The claimed job: the server's record of one job, decoded once when the slot
// claims it, so that every step of the pipeline reads typed fields.
//
//   JobRecord job = JobRecord::from_claim(std::move(reply).json());   // never throws
//   if (!job.command) ...                                  // "job missing 'command'"
//
// The server is trusted to send the record but not to send it well: a member
// of another JSON type than the one declared counts as absent (a numeric id
// is "unknown", a timeout of -5 or 1.5 means the default), as does any element
// of a list or map that does not decode; a record that is not a JSON object
// has every member absent.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "record/record.hpp"

namespace quarn::runner {

// One service container of a job (a database, a cache, ...).
struct ServiceDefinition {
  std::optional<std::string> image;
  // Variables of the container, also given to the job; a value that is not a
  // string is the empty text.
  std::optional<std::map<std::string, std::optional<std::string>>> env;
  // Docker port mappings; elements that are not strings stay empty in place.
  std::optional<std::vector<std::optional<std::string>>> ports;
  std::optional<std::uint64_t> port;  // only its low 16 bits count

  static constexpr auto schema() {
    return record::schema("ServiceDefinition",
                          record::field("image", &ServiceDefinition::image).lenient(),
                          record::field("env", &ServiceDefinition::env).lenient(),
                          record::field("ports", &ServiceDefinition::ports).lenient(),
                          record::field("port", &ServiceDefinition::port).lenient())
        .objects_only();
  }
};

// Service name -> definition, in ascending byte order of the names; a
// definition that is not an object is empty (and has no image).
using Services = std::map<std::string, std::optional<ServiceDefinition>>;

// One artifact declaration: files of the workspace uploaded under a name.
struct ArtifactSpec {
  std::string name;
  std::string path;

  static constexpr auto schema() {
    return record::schema("ArtifactSpec", record::field("name", &ArtifactSpec::name),
                          record::field("path", &ArtifactSpec::path))
        .objects_only();
  }
};

struct JobRecord {
  std::string id = "unknown";
  std::optional<std::string> command;
  std::optional<std::string> image;
  std::optional<std::string> repo_clone_url;
  std::optional<std::string> commit_sha;
  std::optional<std::uint64_t> timeout_seconds;
  Services services;
  // A value that is not a string is the empty text.
  std::map<std::string, std::optional<std::string>> env;
  // Declarations that are not objects with a string name and path are left out.
  std::vector<ArtifactSpec> artifact_specs;

  static constexpr auto schema() {
    return record::schema("JobRecord", record::field("id", &JobRecord::id).lenient(),
                          record::field("command", &JobRecord::command).lenient(),
                          record::field("image", &JobRecord::image).lenient(),
                          record::field("repo_clone_url", &JobRecord::repo_clone_url).lenient(),
                          record::field("commit_sha", &JobRecord::commit_sha).lenient(),
                          record::field("timeout_seconds", &JobRecord::timeout_seconds).lenient(),
                          record::field("services", &JobRecord::services).lenient(),
                          record::field("env", &JobRecord::env).lenient(),
                          record::field("artifact_specs", &JobRecord::artifact_specs).lenient())
        .objects_only();
  }

  // The job of a claim's reply: its "job" member when the reply is an object
  // holding one, else the whole reply.
  static JobRecord from_claim(const json::Value& reply);
  static JobRecord from_value(const json::Value& job);
};

}  // namespace quarn::runner
