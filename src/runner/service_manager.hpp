// A job's service containers (databases, caches, ...): one Docker network per
// job, one detached container per service on it, a readiness wait per
// service, and the variables that tell the job where each service is.
//
//   ServiceContext ctx = service_manager::start_services(job.services, job.id, scope,
//                                                        /*job_in_container=*/job.image.has_value());
//   ... job.network = ctx.network; job.env merged with ctx.env ...
//   service_manager::cleanup_services(ctx.containers, ctx.network);   // never fails
//
// Service variables are given to the containers as docker::pass_variables
// gives them, never on the command line; the network and the containers carry
// the runner's label. {NAME}_HOST and {NAME}_PORT are addresses
// the job can use: a container job reaches a service by its name and container
// port on the job's network; a host job reaches it at 127.0.0.1 and the host
// port it is published on (no address variables when it publishes none).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/docker.hpp"
#include "runner/job_record.hpp"

namespace quarn::sync {
class Latch;
}

namespace quarn::runner::service_manager {

struct ServiceContext {
  std::string network;
  // In start order; a failed start's container too, which docker may have
  // made before it failed.
  std::vector<std::string> containers;
  std::map<std::string, std::string> env;
};

// Starts the services, in ascending name order. Throws
// quarn::Error: the operating system's text when docker cannot be run,
// "failed to create Docker network: {stderr}", "service '{name}' missing
// 'image'", "failed to start service '{name}': {stderr}"; what was started,
// and the container of the service that failed, is removed first. Raising
// `stop` kills the docker step in progress (which fails the start-up) or ends
// a readiness wait and starts no further service: the caller then has what
// was started to remove.
ServiceContext start_services(const Services& services, std::string_view job_id,
                              const docker::JobScope& scope, bool job_in_container,
                              const sync::Latch* stop = nullptr);

// docker rm -f for each container, then docker network rm, as the job's
// clean-up calls (or, without them, as calls of their own); outcomes ignored
// but for what Cleanup names.
void cleanup_services(const std::vector<std::string>& containers, const std::string& network,
                      docker::Cleanup* cleanup = nullptr);

// The default port of an image, by the words postgres, mysql, mariadb, redis,
// memcached, mongo, elasticsearch, rabbitmq, minio (lower-cased image, first match).
std::optional<std::uint16_t> well_known_port(std::string_view image);

// The readiness check of an image (postgres, redis, mysql/mariadb, mongo), a
// docker exec in the container.
std::optional<std::vector<std::string>> health_check_cmd(std::string_view image,
                                                         const std::string& container);

// The service name upper-cased character by character ("my-db" -> "MY-DB").
std::string env_name(std::string_view service);

}  // namespace quarn::runner::service_manager
