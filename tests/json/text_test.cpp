#include "json/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "utf8/utf8.hpp"

namespace quarn {
namespace {

TEST(JsonText, FloatText) {
  struct C {
    double value;
    const char* text;
  };
  for (const C& c : std::vector<C>{{2.5, "2.5"},
                                   {5.0, "5.0"},
                                   {-0.0, "-0.0"},
                                   {0.1, "0.1"},
                                   {1e-7, "0.0000001"},
                                   {123456.789, "123456.789"},
                                   {-1.5e-3, "-0.0015"},
                                   {1e21, "1000000000000000000000.0"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::float_text(c.value), c.text);
  }
}

// Strings are written back a piece at a time, never cut inside a character.
TEST(JsonText, StringsAreWrittenBackAsTheParsedValueWritesThem) {
  std::string long_text;
  for (int i = 0; i < 40000; ++i) long_text += "\xc3\xa9\\n\\u00e9\\ud83d\\ude00";
  for (const std::string& text :
       {std::string(R"(["\b\f\n\r\t\\\/\"\u0001\u001f\u007f\u0080 \ud834\udd1e"])"),
        "{\"" + long_text + "\": \"" + long_text + "\"}"}) {
    const json::Document reply = json::Document::from_body(text);
    std::string written;
    std::size_t pieces = 0;
    json::write_json(reply, 2, [&](std::string_view piece) {
      ++pieces;
      EXPECT_TRUE(utf8::is_valid(piece));
      written += piece;
    });
    EXPECT_EQ(written, nlohmann::json::parse(text).dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    EXPECT_EQ(pieces > 1, text.size() > 100000);
  }
}

}  // namespace
}  // namespace quarn
