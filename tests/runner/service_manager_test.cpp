#include "runner/service_manager.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.hpp"
#include "runner_support.hpp"

namespace quarn::runner::service_manager {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// The services of a claimed job whose "services" member is that JSON text.
Services services_of(const std::string& text) {
  return JobRecord::from_claim(json::Document::from_body(R"({"services": )" + text + "}")).services;
}

// A job's label and private folder, for the life of the object.
struct Scope {
  test::TempDir dir;
  docker::JobScope scope{"r1", dir.path};
};

Services two_services() {
  return services_of(R"({
    "redis": {"image": "bitnami/redis:7"},
    "postgres": {"image": "postgres:16", "ports": ["15432:5432"],
                 "env": {"POSTGRES_PASSWORD": "pw", "B": 2, "A": "a"}}
  })");
}

TEST(ServiceTables, PortsHealthChecksAndNames) {
  struct Case {
    std::string image;
    std::optional<std::uint16_t> port;
    Lines health;  // without "docker exec c"
  };
  const std::vector<Case> cases = {
      {"postgres:16", 5432, {"pg_isready", "-q"}},
      {"bitnami/redis:7", 6379, {"redis-cli", "ping"}},
      {"MySQL:8", 3306, {"mysqladmin", "ping", "--silent"}},
      {"mariadb-redis", 3306, {"redis-cli", "ping"}},
      {"mongo:7", 27017, {"mongosh", "--eval", "db.runCommand('ping')"}},
      {"memcached", 11211, {}},
      {"elasticsearch:8", 9200, {}},
      {"rabbitmq:3", 5672, {}},
      {"minio/minio", 9000, {}},
      {"nginx", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(well_known_port(c.image), c.port);
    const auto health = health_check_cmd(c.image, "c");
    if (c.health.empty()) {
      EXPECT_FALSE(health.has_value());
    } else {
      Lines expected = {"docker", "exec", "c"};
      expected.insert(expected.end(), c.health.begin(), c.health.end());
      EXPECT_EQ(health, expected);
    }
  }
  EXPECT_EQ(env_name("my-db"), "MY-DB");
  EXPECT_EQ(env_name("café_1"), "CAFÉ_1");
}

TEST(StartServices, ContainerJobInNameOrderWithHealthPolls) {
  test::FakeDocker docker;
  docker.exec_fails(2);
  Scope s;
  ServiceContext ctx = start_services(two_services(), "j1", s.scope, true);
  EXPECT_EQ(ctx.network, "quarn-ci-j1");
  EXPECT_EQ(ctx.containers, (Lines{"quarn-ci-svc-j1-postgres", "quarn-ci-svc-j1-redis"}));
  EXPECT_EQ(ctx.env, (Env{{"POSTGRES_HOST", "postgres"},
                          {"POSTGRES_PORT", "5432"},
                          {"POSTGRES_PASSWORD", "pw"},
                          {"A", "a"},
                          {"B", ""},
                          {"REDIS_HOST", "redis"},
                          {"REDIS_PORT", "6379"}}));
  const auto calls = docker.calls();
  const Lines commands = docker.commands();
  EXPECT_EQ(commands, (Lines{
                          "network create --label quarn.runner-id=r1 quarn-ci-j1",
                          "run --detach --name quarn-ci-svc-j1-postgres --label quarn.runner-id=r1 "
                          "--network quarn-ci-j1 --network-alias postgres -e A -e B -e POSTGRES_PASSWORD "
                          "-p 15432:5432 postgres:16",
                          "exec quarn-ci-svc-j1-postgres pg_isready -q",
                          "exec quarn-ci-svc-j1-postgres pg_isready -q",
                          "exec quarn-ci-svc-j1-postgres pg_isready -q",
                          "run --detach --name quarn-ci-svc-j1-redis --label quarn.runner-id=r1 "
                          "--network quarn-ci-j1 --network-alias redis bitnami/redis:7",
                          "exec quarn-ci-svc-j1-redis redis-cli ping",
                      }));
  EXPECT_EQ(calls[1].env.at("POSTGRES_PASSWORD"), "pw");
  EXPECT_EQ(calls[1].env.at("B"), "");

  cleanup_services(ctx.containers, ctx.network);
  const Lines after = docker.commands();
  EXPECT_EQ(Lines(after.end() - 3, after.end()),
            (Lines{"rm -f quarn-ci-svc-j1-postgres", "rm -f quarn-ci-svc-j1-redis", "network rm quarn-ci-j1"}));
}

TEST(StartServices, AddressVariablesForContainerAndHostJobs) {
  struct Case {
    std::string name;
    std::string service;  // JSON of the one service "db"
    bool in_container;
    Env address;  // DB_HOST and DB_PORT
  };
  const std::vector<Case> cases = {
      {"host job: published host port", R"({"image":"postgres:16","ports":["15432:5432"]})", false,
       {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "15432"}}},
      {"host job: address and protocol", R"({"image":"postgres:16","ports":[5432,"127.0.0.1:25432:5432/tcp"]})",
       false, {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "25432"}}},
      {"host job: nothing published", R"({"image":"postgres:16","ports":["5432"]})", false, {}},
      {"container job: port wins", R"({"image":"postgres:16","port":70000,"ports":["1:2"]})", true,
       {{"DB_HOST", "db"}, {"DB_PORT", "4464"}}},
      {"container job: bad mapping falls back", R"({"image":"redis","ports":["abc:x"]})", true,
       {{"DB_HOST", "db"}, {"DB_PORT", "6379"}}},
      {"container job: host part ignored", R"({"image":"redis","ports":["abc:7000"]})", true,
       {{"DB_HOST", "db"}, {"DB_PORT", "7000"}}},
      {"container job: numeric element", R"({"image":"mongo","ports":[5432]})", true,
       {{"DB_HOST", "db"}, {"DB_PORT", "27017"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeDocker docker;
    Scope s;
    EXPECT_EQ(start_services(services_of(R"({"db":)" + c.service + "}"), "j", s.scope, c.in_container).env,
              c.address);
  }
}

TEST(StartServices, FailuresRemoveWhatWasStarted) {
  struct Case {
    std::string services;
    std::string failing;  // the docker command that fails, with "boom\n"
    std::string error;
    Lines last_commands;
  };
  const std::vector<Case> cases = {
      {R"({"a":{"image":"redis"},"b":{"env":{}}})", "", "service 'b' missing 'image'",
       {"rm -f quarn-ci-svc-j-a", "network rm quarn-ci-j"}},
      {R"({"a":{"image":"redis"},"b":"redis"})", "", "service 'b' missing 'image'",
       {"rm -f quarn-ci-svc-j-a", "network rm quarn-ci-j"}},
      {R"({"a":{"image":"redis"}})", "run", "failed to start service 'a': boom\n",
       {"run --detach --name quarn-ci-svc-j-a --label quarn.runner-id=r1 --network quarn-ci-j "
        "--network-alias a redis",
        "rm -f quarn-ci-svc-j-a", "network rm quarn-ci-j"}},
      {R"({"a":{"image":"redis"}})", "network", "failed to create Docker network: boom\n",
       {"network create --label quarn.runner-id=r1 quarn-ci-j"}},
      {R"({"a":{"image":"redis"},"b":{"image":"redis","env":{"HTTPS_PROXY":"a\nb"}}})", "",
       "job variable HTTPS_PROXY cannot hold a line feed",
       {"rm -f quarn-ci-svc-j-a", "network rm quarn-ci-j"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.services + " " + c.failing);
    test::FakeDocker docker;
    if (!c.failing.empty()) docker.fail(c.failing, "boom\n");
    try {
      Scope s;
      start_services(services_of(c.services), "j", s.scope, true);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    const Lines cmds = docker.commands();
    ASSERT_GE(cmds.size(), c.last_commands.size());
    EXPECT_EQ(Lines(cmds.end() - static_cast<std::ptrdiff_t>(c.last_commands.size()), cmds.end()),
              c.last_commands);
  }
}

// Variables the docker client reads itself reach the service through a file
// only the runner can read, never through the command line.
TEST(StartServices, ClientVariablesGoThroughAPrivateFile) {
  test::FakeDocker docker;
  Scope s;
  start_services(services_of(R"({"db":{"image":"redis","env":{"HTTPS_PROXY":"http://u:secret@proxy",
                                                                 "DOCKER_PASSWORD":"pw","A":"1"}}})"),
                 "j", s.scope, true);
  const auto calls = docker.calls();
  ASSERT_GE(calls.size(), 2u);
  const std::string run = calls[1].joined();
  EXPECT_EQ(run.find("secret"), std::string::npos) << run;
  EXPECT_EQ(run.find("pw"), std::string::npos) << run;
  const fs::path file = s.dir.path / "service-0.env";
  EXPECT_NE(run.find("-e A --env-file " + file.string() + " redis"), std::string::npos) << run;
  EXPECT_EQ(test::read_file(file), "DOCKER_PASSWORD=pw\nHTTPS_PROXY=http://u:secret@proxy\n");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace quarn::runner::service_manager
