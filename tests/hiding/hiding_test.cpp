// Values never shown: the spellings of a value found in a text, and a value
// hidden everywhere found wherever the pieces of a text fall.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "hiding/hiding.hpp"

namespace {

namespace hiding = quarn::hiding;

// (The value is this test's own: no other test of this program shows it.)
TEST(HiddenValues, AreHiddenWhereverThePiecesFall) {
  const std::string plain = "Hv-7\xc3\xa9q\"z";
  const std::string value = R"(Hv-7\u00e9q\"z)";  // as a JSON string spells it
  hiding::hide_everywhere(plain);
  EXPECT_EQ(hiding::without_value("Hv-7", "Hv-7"), "[hidden]");

  // The same JSON text in two pieces, cut at every place between characters.
  const std::string json = R"(["a",")" + value + R"(","\u00e9",")" + plain + R"("])";
  const std::string whole = hiding::without_hidden_values(json);
  EXPECT_EQ(whole, R"(["a","[hidden]","\u00e9","[hidden]"])");
  for (std::size_t cut = 0; cut <= json.size(); ++cut) {
    if (cut < json.size() && (static_cast<unsigned char>(json[cut]) & 0xC0) == 0x80) continue;
    std::string shown;
    hiding::ServerTextPieces pieces(
        [&shown](std::string_view run) { shown += hiding::without_hidden_values(run); });
    pieces.add(std::string_view(json).substr(0, cut));
    pieces.add(std::string_view(json).substr(cut));
    pieces.finish();
    EXPECT_EQ(shown, whole) << cut;
  }
}

}  // namespace
