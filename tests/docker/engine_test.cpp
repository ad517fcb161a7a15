// The private engine itself, before anything of quarn runs on it: containers
// of the test image run, see a bind-mounted host folder, reach the service
// image by its network alias, and a named container removed by force ends its
// client.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "docker/engine.hpp"

namespace quarn::test::docker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::IsEmpty;

// Runs the shell script in a container of the test image; `extra` comes
// before the image.
process::Result run_script(Engine& e, const std::string& script, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"run", "--rm"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {kImage, "/bin/sh", "-c", script});
  return e.docker(args);
}

using EngineSmoke = EngineTest;

TEST_F(EngineSmoke, RunsTheImageWithBothStreamsAndItsExitStatus) {
  const auto r = run_script(docker_engine(), "echo out; echo err >&2; echo more; exit 3");
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 3) << r.err;
  EXPECT_EQ(r.out, "out\nmore\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST_F(EngineSmoke, BindMountSharesAFolderBothWays) {
  const fs::path host = docker_engine().root() / "bind-mount";
  fs::create_directory(host);
  std::ofstream(host / "in.txt") << "from the host\n";
  const auto r = run_script(docker_engine(),
                            "cat in.txt; echo from the container > out.txt; chown 65534:65534 out.txt",
                            {"-v", host.string() + ":/workspace", "-w", "/workspace"});
  ASSERT_TRUE(r.status.success()) << r.err;
  EXPECT_EQ(r.out, "from the host\n");
  EXPECT_EQ(read_file(host / "out.txt"), "from the container\n");
  struct stat st {};
  ASSERT_EQ(::stat((host / "out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

TEST_F(EngineSmoke, ServiceIsReachableByItsAliasOnAUserNetworkOnceHealthy) {
  Engine& e = docker_engine();
  ASSERT_TRUE(e.docker({"network", "create", "smoke-net"}).status.success());
  const auto service = e.docker({"run", "--detach", "--name", "smoke-svc", "--network", "smoke-net",
                                 "--network-alias", "kv", kServiceImage});
  ASSERT_TRUE(service.status.success()) << service.err;
  // Its server answers a second after the start: a bounded number of checks.
  bool healthy = false;
  for (int i = 0; i < 100 && !healthy; ++i) {
    healthy = e.docker({"exec", "smoke-svc", "redis-cli", "ping"}).out == "PONG\n";
    if (!healthy) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(healthy);
  const auto client = run_script(e,
                                 "grep -Eq '^[0-9.]+[[:space:]]+host.docker.internal$' /etc/hosts || exit 9\n"
                                 "nc kv 6379 </dev/null",
                                 {"--network", "smoke-net", "--add-host=host.docker.internal:host-gateway"});
  EXPECT_TRUE(client.status.success()) << client.status.describe() << '\n' << client.err;
  EXPECT_EQ(client.out, "PONG\n");

  EXPECT_TRUE(e.docker({"rm", "-f", "smoke-svc"}).status.success());
  EXPECT_TRUE(e.docker({"network", "rm", "smoke-net"}).status.success());
  EXPECT_THAT(e.containers(), IsEmpty());
  EXPECT_THAT(e.networks(), IsEmpty());
}

TEST_F(EngineSmoke, RemovingANamedContainerByForceEndsItsClient) {
  Engine& e = docker_engine();
  auto client = std::async(std::launch::async, [&e] {
    return e.docker({"run", "--rm", "--name", "smoke-sleeper", kImage, "sleep", "600"}, 120s);
  });
  bool running = false;
  for (int i = 0; i < 300 && !running; ++i) {
    const auto ps = e.docker({"ps", "--filter", "name=smoke-sleeper", "--format", "{{.Names}}"});
    running = ps.out == "smoke-sleeper\n";
    if (!running) std::this_thread::sleep_for(100ms);
  }
  // Removed whether or not it was seen running, so the client never waits long.
  const auto rm = e.docker({"rm", "-f", "smoke-sleeper"});
  EXPECT_TRUE(running);
  EXPECT_TRUE(rm.status.success()) << rm.err;
  const auto r = client.get();
  EXPECT_FALSE(r.status.timed_out);
  EXPECT_FALSE(r.status.success());
  EXPECT_THAT(e.containers(), IsEmpty());
}

}  // namespace
}  // namespace quarn::test::docker
