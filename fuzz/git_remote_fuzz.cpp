// The reader of git remote URLs on any text: a repository it finds has a
// non-empty organization and name, neither holding a "/" in the organization
// nor ending in ".git".
#include <string>

#include "check.hpp"
#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using quarn::fuzz::check;
  const auto found = quarn::config::repo_from_remote_url(quarn::fuzz::text_of(data, size));
  if (!found) return 0;
  const auto& [org, repo] = *found;
  check(!org.empty() && !repo.empty(), "organization and name are not empty");
  check(org.find('/') == std::string::npos, "the organization is one path part");
  check(!repo.ends_with(".git"), "every trailing .git is removed");
  return 0;
}
