// Path segments, query strings, URL building and header values: pure
// functions of the transport, no server.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "errors.hpp"
#include "http/session.hpp"
#include "http/url.hpp"

namespace quarn {
namespace {

TEST(PathSegment, EncodesEverythingButUnreserved) {
  struct C {
    std::string value;
    std::string encoded;
  };
  for (const C& c : std::vector<C>{
           {"plain-Name_1.2~x", "plain-Name_1.2~x"},
           {"a b", "a%20b"},
           {"../../..", "..%2F..%2F.."},
           {"a/b", "a%2Fb"},
           {"v1.0?x=1", "v1.0%3Fx%3D1"},
           {"#frag", "%23frag"},
           {"100%", "100%25"},
           {"caf\xc3\xa9", "caf%C3%A9"},
           {"a+b&c;d", "a%2Bb%26c%3Bd"},
           {"back\\slash", "back%5Cslash"},
           {std::string("nul\0x", 5), "nul%00x"},
           {"...", "..."},
           {".x", ".x"},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(http::segment(c.value), c.encoded);
  }
}

TEST(PathSegment, RefusesValuesThatNameAnotherResource) {
  for (const char* value : {".", "..", ""}) {
    SCOPED_TRACE(value);
    try {
      http::segment(value);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid value '") + value + "' in request path");
    }
  }
}

TEST(PathTemplate, FillsEachHoleWithOneEncodedSegment) {
  EXPECT_EQ(http::path("/{}/{}/labels/{}", "acme", "web", "a b/c"), "/acme/web/labels/a%20b%2Fc");
  EXPECT_EQ(http::path("/{}/{}/issues/{}/labels", std::string("o"), std::string_view("r"), 42u),
            "/o/r/issues/42/labels");
  EXPECT_EQ(http::path("/user/ssh-keys"), "/user/ssh-keys");
  EXPECT_THROW(http::path("/{}/{}/releases/{}", "o", "r", ".."), Error);
}

TEST(FormUrlencode, SerializesPairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct C {
    Pairs pairs;
    std::string query;
  };
  for (const C& c : std::vector<C>{
           {{}, ""},
           {{{"q", "a b"}}, "q=a+b"},
           {{{"b", "2"}, {"a", "1"}, {"b", "3"}}, "b=2&a=1&b=3"},
           {{{"keep", "*-._"}}, "keep=*-._"},
           {{{"enc", "~/?#&=+%"}}, "enc=%7E%2F%3F%23%26%3D%2B%25"},
           {{{"caf\xc3\xa9", "\xff"}}, "caf%C3%A9=%FF"},
           {{{"", ""}}, "="},
       }) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(http::form_urlencode(c.pairs), c.query);
  }
}

TEST(ApiUrl, StripsTrailingSlashesAndKeepsThePath) {
  struct C {
    std::string base;
    std::string path;
    std::string url;
  };
  for (const C& c : std::vector<C>{
           {"http://h:1", "/x", "http://h:1/api/v1/x"},
           {"http://h:1///", "/x", "http://h:1/api/v1/x"},
           {"https://h/forge/", "/a/b?c=d", "https://h/forge/api/v1/a/b?c=d"},
           {"", "/x", "/api/v1/x"},
       }) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(http::api_url(c.base, c.path), c.url);
  }
}

// A server URL without a host is refused, and so is every API URL made from
// it, which a URL parser would read with the first path segment as the host
// ("http:/api/v1/x" of "http://"); so is any URL holding a control character
// (C0, DEL, C1 in UTF-8), host or none, and it is told apart. A URL with a
// host passes, and so does a text that is no http or https URL (the
// transport's own concern).
TEST(HostFault, AServerUrlWithoutAHostOrHoldingAControlCharacterIsRefused) {
  const std::string no_host = "URL without a host";
  const std::string control = "the server URL holds a control character";
  struct C {
    std::string url;
    std::string fault;
  };
  for (const C& c : std::vector<C>{
           {"http://", no_host},
           {"http:/", no_host},
           {"http:", no_host},
           {"http:///labels", no_host},
           {"http:////labels/", no_host},
           {"https://", no_host},
           {"HTTPS://", no_host},
           {"http:labels", no_host},
           {"http:\\\\labels", no_host},
           {"http://user@", no_host},
           {"http://user:pw@:8080/x", no_host},
           {"http://:8080", no_host},
           {"http://?q", no_host},
           {"http://#f", no_host},
           {"http://h", ""},
           {"HTTP://h:1/forge/", ""},
           {"https://user@h", ""},
           {"http://[::1]:8080", ""},
           {"http://[::1]", ""},
           {"h:1", ""},
           {"127.0.0.1:8080", ""},
           {"ftp://", ""},
           {"", ""},
           // A control character anywhere, whatever the scheme, with a host
           // or without: a library would cut the URL at a NUL or read the
           // rest as it likes.
           {std::string("http://127.0.0.1:8080\0.forge.example.org", 40), control},
           {std::string("\0http://h", 9), control},
           {"https://forge.example.org/\x01", control},
           {"http://h/\x01", control},
           {"http://h\t/", control},
           {"http://h/\n", control},
           {"http://h/forge\x7f", control},
           {"http://h/\xc2\x85", control},
           {"http://h:1\xc2\x9f/", control},
           {"ftp://h/\x1b", control},
           {"h\n", control},
           {"http://\x01", control},
           {"http:///labels\t", control},
           {"http://h/\xc2\xa0", ""},
           {"http://h/\xc3\x85", ""},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http::host_fault(c.url), c.fault);
    if (c.url.starts_with("http")) {
      EXPECT_EQ(http::host_fault(http::api_url(c.url, "/x")), c.fault);
    }
  }
}

TEST(HeaderValue, RefusesControlCharactersButTheTab) {
  struct C {
    std::string value;
    bool fits;
  };
  for (const C& c : std::vector<C>{
           {"", true},
           {"Bearer a\tb ~", true},
           {"caf\xc3\xa9 \x80\xff", true},
           {"a\r\nX-Evil: 1", false},
           {"a\n", false},
           {std::string("a\0b", 3), false},
           {"\x08", false},
           {"\x1f", false},
           {"\x7f", false},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(http::fits_in_header(c.value), c.fits);
  }
}

TEST(StatusLine, ReadsTheLeadingDigits) {
  struct C {
    std::string text;
    long status;
  };
  for (const C& c : std::vector<C>{
           {"200 OK\r\n", 200},
           {"404", 404},
           {"", 0},
           {"x200", 0},
           {"2000 Odd", 2000},
           {"9223372036854775807 max", LONG_MAX},
           // Too large to hold: never mistaken for success or a redirect.
           {"9223372036854775808", LONG_MAX},
           {"2000000000000000000000000200 OK", LONG_MAX},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http::status_code(c.text), c.status);
  }
}

}  // namespace
}  // namespace quarn
