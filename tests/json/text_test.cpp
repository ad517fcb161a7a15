#include "json/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hiding/hiding.hpp"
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

// A value never shown is looked for in the text of each string (keys too),
// as decoded, in every spelling, and stands as "[hidden]" inside that string:
// the text written is JSON, and nothing outside strings changes. (The values
// are this test's own: no other test of this program writes them.)
TEST(JsonText, ValuesNeverShownStandInsideTheirStrings) {
  for (const char* value : {"ABCDEFGH", "12345678", "nabcdefgh", "tok_5ecret"}) hiding::hide_everywhere(value);
  const std::string far(70000, 'x');
  struct Case {
    std::string reply;
    std::string written;
  };
  const std::vector<Case> cases = {
      {R"({"message":"\\u0041BCDEFGH"})", R"({"message":"[hidden]"})"},
      {R"({"message":"AB\u0043DEFGH!"})", R"({"message":"[hidden]!"})"},
      {R"({"id":123456789,"n":12345678.5})", R"({"id":123456789,"n":12345678.5})"},
      {R"({"name":"tok\\u005f5ecret"})", R"({"name":"[hidden]"})"},
      {R"({"m":"line\nabcdefgh"})", R"({"m":"line\nabcdefgh"})"},
      {R"({"ABCDEFGH":1,"m":"say \"ABCDEFGH\"\n"})", R"({"[hidden]":1,"m":"say \"[hidden]\"\n"})"},
      {R"(["a\\ABCDEFGH\\", "%41BCDEFGH", "ABCDEFG"])", R"(["a\\[hidden]\\","[hidden]","ABCDEFG"])"},
      {"[\"" + far + "ABCDEFGH" + far + "\"]", "[\"" + far + "[hidden]" + far + "\"]"},
  };
  for (const Case& c : cases) {
    std::string written;
    json::write_json(json::Document::from_body(c.reply), -1, [&](std::string_view piece) { written += piece; });
    EXPECT_EQ(written, c.written) << c.reply.substr(0, 100);
    EXPECT_TRUE(nlohmann::json::accept(written)) << written.substr(0, 100);
  }
}

}  // namespace
}  // namespace quarn
