// Values never shown: the spellings of a value found in a text, and a value
// hidden everywhere found wherever the pieces of a text fall.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hiding/hiding.hpp"
#include "utf8/utf8.hpp"

namespace {

namespace hiding = quarn::hiding;

// A text as the output's filters show it: each value hidden everywhere replaced.
std::string as_shown(std::string_view text) {
  std::string hidden;
  return std::string(hiding::with_values_hidden(text, hidden));
}

// ---- A reference: every spelling of every character written out ---------------

// Every way a JSON string or a URL may spell the character, hex digits in
// lower case (a text's hex digits match in either case).
std::vector<std::string> spellings_of(std::string_view bytes, char32_t code_point, bool valid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> all = {std::string(bytes)};
  std::string percent;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    percent += {'%', kHex[b >> 4], kHex[b & 15]};
  }
  all.push_back(percent);
  if (bytes == " ") all.push_back("+");
  if (!valid) return all;
  const std::string letters = "\"\\/\b\f\n\r\t";
  const std::string escapes = "\"\\/bfnrt";
  if (const auto at = letters.find(static_cast<char>(code_point));
      code_point < 0x80 && at != std::string::npos) {
    all.push_back({'\\', escapes[at]});
  }
  auto unit = [&](char32_t u) {
    std::string s = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) s += kHex[(u >> shift) & 15];
    return s;
  };
  if (code_point < 0x10000) {
    all.push_back(unit(code_point));
  } else {
    all.push_back(unit(0xD800 + ((code_point - 0x10000) >> 10)) +
                  unit(0xDC00 + ((code_point - 0x10000) & 0x3FF)));
  }
  return all;
}

std::vector<std::vector<std::string>> characters_of(std::string_view value) {
  std::vector<std::vector<std::string>> chars;
  for (std::size_t i = 0; i < value.size();) {
    const quarn::utf8::CharAt c = quarn::utf8::char_at(value, i);
    chars.push_back(spellings_of(value.substr(i, c.length), c.code_point, c.valid));
    i += c.length;
  }
  return chars;
}

// Whether the text at `at` is the spelling, its hex digits in either case.
bool spelled(std::string_view text, std::size_t at, std::string_view spelling) {
  if (text.size() - at < spelling.size()) return false;
  for (std::size_t j = 0; j < spelling.size(); ++j) {
    const char t = text[at + j];
    const char s = spelling[j];
    const bool hex = (spelling[0] == '%' && j % 3 != 0) || (spelling.substr(0, 2) == "\\u" && j % 6 >= 2);
    if (t != s && !(hex && t >= 'A' && t <= 'F' && (t | 0x20) == s)) return false;
  }
  return true;
}

void ends_from(std::string_view text, std::size_t at, const std::vector<std::vector<std::string>>& chars,
               std::size_t k, std::set<std::size_t>& ends) {
  if (k == chars.size()) {
    ends.insert(at);
    return;
  }
  for (const std::string& s : chars[k]) {
    if (spelled(text, at, s)) ends_from(text, at + s.size(), chars, k + 1, ends);
  }
}

// Read once from the start: at each place the longest spelling that begins there.
std::string reference(std::string_view text, std::string_view value) {
  const auto chars = characters_of(value);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::set<std::size_t> ends;
    ends_from(text, i, chars, 0, ends);
    if (ends.empty()) {
      out += text[i++];
      continue;
    }
    out += "[hidden]";
    i = *ends.rbegin();
  }
  return out;
}

// A small deterministic generator.
struct Random {
  std::uint32_t x = 2463534242u;
  std::uint32_t next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
  std::size_t below(std::size_t n) { return next() % n; }
};

// Texts made of pieces of the value's spellings (each character spelled any
// way, hex digits in random case), cut short, beside noise that starts
// spellings too.
std::string made_text(std::string_view value, Random& random) {
  const auto chars = characters_of(value);
  static const std::vector<std::string> kNoise = {"x", "\\", "%", "+", " ", "\\u00", "%4", "é", "\\\\"};
  std::string text;
  const std::size_t parts = 1 + random.below(4);
  for (std::size_t p = 0; p < parts; ++p) {
    const std::size_t noise = random.below(3);
    for (std::size_t n = 0; n < noise; ++n) text += kNoise[random.below(kNoise.size())];
    const std::size_t from = random.below(3) == 0 ? random.below(chars.size()) : 0;
    const std::size_t to = random.below(3) == 0 ? from + random.below(chars.size() - from + 1) : chars.size();
    for (std::size_t k = from; k < to; ++k) {
      std::string s = chars[k][random.below(chars[k].size())];
      for (char& c : s) {
        if (c >= 'a' && c <= 'f' && (s[0] == '%' || s.substr(0, 2) == "\\u") && random.below(2) == 0) {
          c = static_cast<char>(c - 'a' + 'A');
        }
      }
      text += s;
    }
  }
  return text;
}

// Each value's spellings, alone and among others, as the reference finds
// them: whole, cut short, overlapping, in either hex case, beside backslashes
// and percent signs that begin no spelling.
TEST(WithoutValue, HidesWhatEverySpellingWrittenOutFinds) {
  const std::vector<std::string> values = {
      "tok-5ecret-0123456789", "P&ss<w>rd", "a b+c%d", "q\"b\\s\nt\tr/f", "k\U0001F600y\u00e9\u20ac",
      "\\\\\\\\", "%%%%", "ab\xff" "cd", "aaaab", "\u00e9t\u00e9 \u00e0 Paris"};
  Random random;
  for (const std::string& value : values) {
    for (int round = 0; round < 300; ++round) {
      const std::string text = made_text(value, random);
      ASSERT_EQ(hiding::without_value(text, value), reference(text, value)) << value << " in " << text;
    }
  }
}

// ---- Values hidden everywhere ------------------------------------------------------

// Each value hidden everywhere is found wherever it stands in a longer text,
// at every place within a block of the scan and at the text's end, as it is
// and with its first byte as a URL spells it: with one value, whose first bytes ('%', '\\' and its own) the
// scan looks for eight bytes at a time, and with more than it takes so
// (then a table of every byte that can begin one: their first bytes, '%',
// '\\' and '+' for a space). (The values are this test's own: no other test
// of this program shows them.)
TEST(HiddenValues, AreFoundWhereverTheyStand) {
  const std::vector<std::string> values = {"Apple-one-1",   "Banana-two-2",  "Cherry-three-3", "Date-four-4",
                                           "Elder-five-5", "Fig-six-six-6", " Grape-seven-7"};
  const auto each_found = [](const std::string& value) {
    char first[4];
    std::snprintf(first, sizeof first, "%%%02X", static_cast<unsigned char>(value[0]));
    for (const std::string& spelled : {value, first + value.substr(1)}) {
      for (std::size_t before = 0; before < 34; ++before) {
        const std::string dots(before, '.');
        for (const std::string after : {"", ".........."}) {
          EXPECT_EQ(as_shown(dots + spelled + after), dots + "[hidden]" + after)
              << spelled << " after " << before;
        }
      }
    }
  };
  hiding::hide_everywhere(values[0]);
  each_found(values[0]);
  for (const std::string& value : values) hiding::hide_everywhere(value);
  for (const std::string& value : values) each_found(value);
  EXPECT_EQ(as_shown("x+Grape-seven-7y%20Grape%2dseven-7"), "x[hidden]y[hidden]");
  // Where two values begin at one place, the longer spelling is hidden.
  hiding::hide_everywhere("Apple-one-1-and-more");
  EXPECT_EQ(as_shown("<Apple-one-1-and-more> <Apple-one-1-and>"),
            "<[hidden]> <[hidden]-and>");
}

// A text in which nothing is hidden is shown as it is, not a copy of it:
// one without a byte that begins a spelling, and one with such bytes that
// begin none.
TEST(HiddenValues, ATextWithNothingHiddenIsNotCopied) {
  hiding::hide_everywhere("Zebra-crossing-42");
  for (const std::string& text : {std::string(200, 'y'), std::string("50% of \\n Zebra-crossing-4 %5a\\u005")}) {
    std::string hidden;
    const std::string_view shown = hiding::with_values_hidden(text, hidden);
    EXPECT_EQ(shown.data(), text.data()) << text;
    EXPECT_EQ(shown.size(), text.size()) << text;
    EXPECT_TRUE(hidden.empty());
  }
}

// (The value is this test's own: no other test of this program shows it.)
TEST(HiddenValues, AreHiddenWhereverThePiecesFall) {
  const std::string plain = "Hv-7\xc3\xa9q\"z";
  const std::string value = R"(Hv-7\u00e9q\"z)";  // as a JSON string spells it
  hiding::hide_everywhere(plain);
  EXPECT_EQ(hiding::without_value("Hv-7", "Hv-7"), "[hidden]");

  // The same text in two pieces, cut at every place between characters, and
  // in pieces of one character each.
  const std::string text = "a " + value + " \\u00e9 " + plain + " Hv-7%c3%A9q%22z Hv-7\u00e9q";
  const std::string whole = as_shown(text);
  EXPECT_EQ(whole, "a [hidden] \\u00e9 [hidden] [hidden] Hv-7\u00e9q");
  std::string shown;
  hiding::Stream stream([&shown](std::string_view run) { shown += run; });
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;
    shown.clear();
    stream.add(std::string_view(text).substr(0, cut));
    stream.add(std::string_view(text).substr(cut));
    stream.finish();
    EXPECT_EQ(shown, whole) << cut;
  }
  shown.clear();
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = quarn::utf8::char_at(text, i).length;
    stream.add(std::string_view(text).substr(i, length));
    i += length;
  }
  stream.finish();
  EXPECT_EQ(shown, whole);
  // The end of one text begins no value with the next.
  shown.clear();
  stream.add("Hv-7");
  stream.finish();
  stream.add("\xc3\xa9q\"z");
  stream.finish();
  EXPECT_EQ(shown, "Hv-7\xc3\xa9q\"z");
}

// A stream holds back only what a spelling may still take: of a text in
// which spellings begin everywhere and none ends, given whole or in small
// pieces, no more than twice the longest spelling and 4 KiB wait; and the
// longest spelling of the value, left unfinished by a piece, waits whole and
// is hidden once the next piece ends it. (The value is this test's own.)
TEST(HiddenValues, AStreamHoldsBackOnlyWhatASpellingMayStillTake) {
  const std::string value = "Lime-nine-9-Lime-nine-9";
  const std::size_t longest = 6 * value.size();  // every character as "\u00XX"
  hiding::hide_everywhere(value);
  std::string noise;
  while (noise.size() < (1 << 20)) noise += "Lime-nine-9-Lime-nine-\\%4c%\\u004";
  std::size_t shown = 0;
  std::string end;
  hiding::Stream stream([&](std::string_view run) {
    shown += run.size();
    end = std::string(run);
  });
  stream.add(noise);
  EXPECT_GE(shown, noise.size() - longest);
  stream.finish();
  EXPECT_EQ(shown, noise.size());
  shown = 0;
  for (std::size_t at = 0; at < (256 << 10); at += 3) stream.add(std::string_view(noise).substr(at, 3));
  EXPECT_GE(shown + 2 * longest + (4 << 10), std::size_t{256} << 10);
  stream.finish();

  std::string escaped;
  for (const char c : value) {
    char unit[7];
    std::snprintf(unit, sizeof unit, "\\u%04X", static_cast<unsigned char>(c));
    escaped += unit;
  }
  shown = 0;
  stream.add("x" + escaped.substr(0, escaped.size() - 1));
  EXPECT_EQ(shown, 1u);
  stream.add(escaped.substr(escaped.size() - 1) + "y");
  stream.finish();
  EXPECT_EQ(end, "y");
  EXPECT_EQ(shown, 1 + hiding::kHidden.size() + 1);
}

// Where a text was cut and its rest not kept, a spelling that the cut split
// is hidden to the text's end once it spells four bytes of the value (half
// of a shorter one); a text that ended where it did hides whole spellings
// only.
TEST(WithoutValue, ASpellingThatACutSplitIsHidden) {
  const std::string token = "qrn_oaF1LlqsmajAIx7Vd0Kp3EwT9zYb5NcRhRZJ";
  struct Case {
    std::string value;
    std::string text;
    std::string at_a_cut;
    std::string whole;
  };
  const std::vector<Case> cases = {
      {token, "Bearer " + token.substr(0, 39), "Bearer [hidden]", "Bearer " + token.substr(0, 39)},
      {token, "Bearer qrn_", "Bearer [hidden]", "Bearer qrn_"},
      {token, "Bearer qrn", "Bearer qrn", "Bearer qrn"},
      {token, R"(x \u0071\u0072\u006E\u005f\u00)", "x [hidden]", R"(x \u0071\u0072\u006E\u005f\u00)"},
      {token, R"(x \u0071\u0072\u006e\u00)", R"(x \u0071\u0072\u006e\u00)", R"(x \u0071\u0072\u006e\u00)"},
      {token, "%71%72%6e_o%6", "[hidden]", "%71%72%6e_o%6"},
      {token, token + " " + token.substr(0, 20), "[hidden] [hidden]", "[hidden] " + token.substr(0, 20)},
      {token, "ends whole: " + token, "ends whole: [hidden]", "ends whole: [hidden]"},
      {"abcd", "xx ab", "xx [hidden]", "xx ab"},
      {"abcd", "xx a", "xx a", "xx a"},
      {"d", "bad", "ba[hidden]", "ba[hidden]"},
      {"p\u00e4ss-word", "pass p\xc3", "pass p\xc3", "pass p\xc3"},
      {"p\u00e4ss-word", "pass p\xc3\xa4s", "pass [hidden]", "pass p\xc3\xa4s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hiding::without_value(c.text, c.value, hiding::End::cut), c.at_a_cut) << c.text;
    EXPECT_EQ(hiding::without_value(c.text, c.value), c.whole) << c.text;
  }
  EXPECT_EQ(hiding::end_before(0), hiding::End::whole);
  EXPECT_EQ(hiding::end_before(3), hiding::End::cut);
  EXPECT_EQ(hiding::end_before(std::nullopt), hiding::End::cut);
}

// A shown text that is cut (a short id, a time stamp) shows a value hidden
// everywhere that begins before the cut as "[hidden]", whole, whether the cut
// splits it or not; one after the cut shows nothing of it. (The value is this
// test's own.)
TEST(HiddenValues, AShownTextThatIsCutHidesWhatItSplits) {
  const std::string value = "Kiwi-eight-8";
  hiding::hide_everywhere(value);
  struct Case {
    std::string text;
    std::size_t bytes;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {value + "-suffix", 8, "[hidden]"},
      {"ab" + value, 5, "ab[hidden]"},
      {"ab%4biwi-eight-8", 4, "ab[hidden]"},
      {"abcdefgh" + value, 8, "abcdefgh"},
      {"abcdefghij", 5, "abcde"},
      {"short", 8, "short"},
      {"caf\xc3\xa9", 4, "caf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hiding::cut(c.text, quarn::utf8::cut_bytes(c.text, c.bytes)), c.shown) << c.text;
  }
  EXPECT_EQ(hiding::cut("\xc3\xa9\xc3\xa9" + value, quarn::utf8::cut_chars("\xc3\xa9\xc3\xa9" + value, 3)),
            "\xc3\xa9\xc3\xa9[hidden]");
}

// How an error shows a server's text: its first 16 KiB as shown, values
// hidden, cut between characters and never inside "[hidden]" (one that
// begins within the 16 KiB is shown whole, one that begins after them not at
// all), then the number of bytes the server sent beyond what is shown: a
// hidden value counts with its own length, an invalid byte as one byte.
// (The value is this test's own.)
TEST(HiddenValues, AnErrorTextIsCutBeforeOrAfterAHiddenValueAndCountsTheBytesSent) {
  const std::string value = "Plum-twenty-one-bytes";
  ASSERT_EQ(value.size(), 21u);
  hiding::hide_everywhere(value);
  constexpr std::size_t kBound = hiding::kShownErrorBytes;
  const auto x = [](std::size_t n) { return std::string(n, 'x'); };
  const auto more = [](std::size_t n) { return "\u2026 (" + std::to_string(n) + " more bytes)"; };
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::size_t> unread;
    std::string also;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"no hidden value, nothing cut", "Bearer refused", 0, "", "Bearer refused"},
      {"a hidden value, nothing cut", "Bearer " + value + " refused", 0, "", "Bearer [hidden] refused"},
      {"no hidden value, cut", x(kBound + 10), 0, "", x(kBound) + more(10)},
      {"no hidden value, cut before a character that does not fit", x(kBound - 1) + "\xc3\xa9z", 0, "",
       x(kBound - 1) + more(3)},
      {"an invalid byte counts as the one byte sent", x(kBound - 2) + "\xff" + std::string(10, 'z'), 0, "",
       x(kBound - 2) + more(11)},
      {"no hidden value, the rest unread", x(100), 50, "", x(100) + more(50)},
      {"the cut would fall inside [hidden]: shown whole", x(kBound - 5) + value + "tail", 0, "",
       x(kBound - 5) + "[hidden]" + more(4)},
      {"[hidden] begins at the last byte", x(kBound - 1) + value + "tail", 0, "",
       x(kBound - 1) + "[hidden]" + more(4)},
      {"[hidden] ends just before the cut; a value beyond it counts whole",
       x(kBound - 8) + value + "y" + value, 0, "", x(kBound - 8) + "[hidden]" + more(1 + 21)},
      {"the cut falls just before a value: none of it shown", x(kBound) + value + "tail", 0, "",
       x(kBound) + more(21 + 4)},
      {"the value spans the cut in the text sent, its [hidden] before it",
       x(kBound - 10) + value + "tail", 0, "", x(kBound - 10) + "[hidden]ta" + more(2)},
      {"the kept bytes end inside a value that spans the cut", x(kBound - 3) + value.substr(0, 10), 50, "",
       x(kBound - 3) + "[hidden]" + more(50)},
      {"an unknown number unread", x(kBound) + value, std::nullopt, "", x(kBound) + "\u2026 (more bytes)"},
      {"a short value of the command's own, hidden once", "bad d", 0, "d", "ba[hidden] [hidden]"},
      {"a short value of the command's own across the cut", x(kBound - 2) + "ABCDEFG" + "yy", 0, "ABCDEFG",
       x(kBound - 2) + "[hidden]" + more(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hiding::shown_error_text(c.text, c.unread, c.also), c.shown);
  }
}

}  // namespace
