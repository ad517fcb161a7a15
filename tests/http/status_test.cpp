/*
 * Checks that status_text joins a code to its reason phrase, using "<unknown status code>" when
 * none is known, and that reason_phrase gives no value for such a code.
 */
#include "http/status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::http {
namespace {

TEST(StatusText, CodeAndReasonPhrase) {
  struct Case {
    int code;
    std::string text;
  };
  // 299, 599 and 999 fall in known classes but name no status, so each gets the fallback text.
  const std::vector<Case> cases = {
      {200, "200 OK"},
      {201, "201 Created"},
      {301, "301 Moved Permanently"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& c : cases) {
    // Tags any failure with the code being checked.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(status_text(c.code), c.text);
  }
  EXPECT_EQ(reason_phrase(100), "Continue");
  // 99 lies below every status class, so it has no phrase.
  EXPECT_EQ(reason_phrase(99), std::nullopt);
}

}  // namespace
}  // namespace quarn::http
