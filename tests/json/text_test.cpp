#include "json/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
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

// A "\uXXXX" escape is read where it stands, in any text: four hex digits in
// either case, and nothing past the text's end.
TEST(JsonText, UnicodeEscapeAt) {
  struct C {
    std::string text;
    std::size_t at;
    std::optional<char32_t> unit;
  };
  for (const C& c : std::vector<C>{{R"(\u00e9)", 0, 0xE9},
                                   {R"(x\uD83D\uDE00)", 7, 0xDE00},
                                   {R"(\uAbCd)", 0, 0xABCD},
                                   {R"(\u00e)", 0, std::nullopt},
                                   {R"(\u00g9)", 0, std::nullopt},
                                   {R"(\x00e9)", 0, std::nullopt},
                                   {R"(u00e9\)", 5, std::nullopt},
                                   {"", 0, std::nullopt},
                                   {"ab", 3, std::nullopt}}) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.at));
    EXPECT_EQ(json::unicode_escape_at(c.text, c.at), c.unit);
  }
}

}  // namespace
}  // namespace quarn
