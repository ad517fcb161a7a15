// Small helpers shared by the client tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "errors.hpp"
#include "record/record.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace quarn::test {

// The environment variables libcurl takes proxies from.
inline const std::vector<const char*>& proxy_variables() {
  static const std::vector<const char*> names = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                 "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                                 "no_proxy",    "NO_PROXY"};
  return names;
}

// Every client test runs without proxies from the machine's environment.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : proxy_variables()) env_.set(name, std::nullopt);
  }
  ScopedEnv env_;
};

// A reply read whole as a parsed value, for comparing.
inline nlohmann::json parsed(const json::Document& reply) {
  return record::decode<nlohmann::json>(reply);
}

// The error text of what f throws ("" when it throws nothing).
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The ApiError f throws; fails the test when it throws nothing or something else.
inline std::optional<ApiError> api_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ApiError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw something else: " << e.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "threw nothing";
  return std::nullopt;
}

}  // namespace quarn::test
