// The path-segment and query encoders, and the status-line reader, on any
// text: an encoded segment holds only unreserved bytes and %XX and decodes
// back to the value; a query pair never holds a raw "&", "=" or "#".
#include <climits>
#include <string>

#include "check.hpp"
#include "errors.hpp"
#include "http/session.hpp"
#include "http/url.hpp"

namespace {

using quarn::fuzz::check;

// The bytes an encoded segment may hold as they are; any other byte must come as %XX.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Only digits and upper-case A to F count, so a lower-case digit gives -1 and fails the check
// below; 'C' gives 12.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view value = quarn::fuzz::text_of(data, size);
  std::string encoded;
  try {
    encoded = quarn::http::segment(value);
  } catch (const quarn::Error&) {
    // Refusal is allowed only for the empty text, "." and "..", and then nothing is decoded.
    check(value.empty() || value == "." || value == "..", "only empty and dot segments are refused");
    encoded.clear();
  }
  // Decodes the segment by hand: "%2F" gives hi 2 and lo 15, so the byte 0x2F, "/".
  if (!value.empty() && value != "." && value != "..") {
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] != '%') {
        check(unreserved(encoded[i]), "an encoded segment holds only unreserved bytes and %XX");
        decoded += encoded[i];
        continue;
      }
      // Both hex digits must follow the "%", so a text ending in "%4" fails here.
      check(i + 2 < encoded.size(), "%XX is whole");
      const int hi = hex(encoded[i + 1]);
      const int lo = hex(encoded[i + 2]);
      check(hi >= 0 && lo >= 0, "%XX uses upper-case hex digits");
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    check(decoded == value, "an encoded segment decodes back to the value");
  }

  // The same text is the key and the value, so every separator it holds must be encoded in both.
  const std::string query = quarn::http::form_urlencode({{std::string(value), std::string(value)}});
  // The first and last "=" at one place means a single "=", the one between key and value.
  check(query.find('&') == std::string::npos && query.find('#') == std::string::npos &&
            query.find('=') == query.rfind('='),
        "a query pair holds no raw separator");

  // The status-line reader gets any bytes, not only well-formed status lines.
  const long status = quarn::http::status_code(value);
  check(status >= 0 && status <= LONG_MAX, "a status is never negative");
  return 0;
}
