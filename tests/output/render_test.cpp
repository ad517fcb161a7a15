// The exact bytes of every output function, with colours on and off.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>


#include "hiding/hiding.hpp"
#include "output/output.hpp"

namespace {

namespace out = quarn::output;
using out::Color;
using out::Style;

// Escape bytes shown readably in failure traces.
std::string visible(std::string_view s) {
  std::string r;
  for (char c : s) {
    if (c == '\x1b') r += "<ESC>";
    else if (c == '\n') r += "<LF>\n";
    else r += c;
  }
  return r;
}

#define EXPECT_BYTES(actual, expected) EXPECT_EQ(visible(actual), visible(expected))

const std::string E = "\x1b[";
const std::string R = "\x1b[0m";

// ---- Styles ------------------------------------------------------------------------

struct StyleCase {
  const char* name;
  Style style;
  std::string on;
};

TEST(OutputStyle, CodesComeStyleFirstColourLast) {
  const std::vector<StyleCase> cases = {
      {"bold green", {.bold = true, .color = Color::green}, E + "1;32mword" + R},
      {"bold underlined", {.bold = true, .underlined = true}, E + "1;4mword" + R},
      {"dimmed", {.dimmed = true}, E + "2mword" + R},
      {"red", {.color = Color::red}, E + "31mword" + R},
      {"yellow", {.color = Color::yellow}, E + "33mword" + R},
      {"blue", {.color = Color::blue}, E + "34mword" + R},
      {"everything", {.bold = true, .dimmed = true, .underlined = true, .color = Color::magenta},
       E + "1;2;4;35mword" + R},
      {"no style", {}, "word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_BYTES(out::render_styled("word", c.style, true), c.on);
    EXPECT_BYTES(out::render_styled("word", c.style, false), "word");
  }
}

// ---- Line functions ----------------------------------------------------------------

struct LineCase {
  const char* name;
  std::function<std::string(bool)> render;
  std::string on;
  std::string off;
};

TEST(OutputLines, ExactBytes) {
  using std::string;
  const std::vector<LineCase> cases = {
      {"header", [](bool c) { return out::render_header("Labels (acme/widgets)", c); },
       "\n" + E + "1;4mLabels (acme/widgets)" + R + "\n", "\nLabels (acme/widgets)\n"},
      {"empty header", [](bool c) { return out::render_header("", c); },
       "\n" + E + "1;4m" + R + "\n", "\n\n"},
      {"detail pads inside the bold",
       [](bool c) { return out::render_detail("State", "open", c); },
       E + "1m         State" + R + "  open\n", "         State  open\n"},
      {"detail label of exactly 14", [](bool c) { return out::render_detail("Abcdefghijklmn", "v", c); },
       E + "1mAbcdefghijklmn" + R + "  v\n", "Abcdefghijklmn  v\n"},
      {"detail longer label whole", [](bool c) { return out::render_detail("A longer label here", "v", c); },
       E + "1mA longer label here" + R + "  v\n", "A longer label here  v\n"},
      {"detail empty label", [](bool c) { return out::render_detail("", "", c); },
       E + "1m" + string(14, ' ') + R + "  \n", string(14, ' ') + "  \n"},
      {"detail pads by characters", [](bool c) { return out::render_detail("Créé", "—", c); },
       E + "1m" + string(10, ' ') + "Créé" + R + "  —\n", string(10, ' ') + "Créé  —\n"},
      {"success", [](bool c) { return out::render_success("Created label bug", c); },
       E + "1;32m\u2713" + R + " Created label bug\n", "\u2713 Created label bug\n"},
      {"info", [](bool c) { return out::render_info("Nothing to do", c); },
       E + "34m\u00b7" + R + " Nothing to do\n", "\u00b7 Nothing to do\n"},
      {"warn", [](bool c) { return out::render_warn("Server unreachable", c); },
       E + "1;33m!" + R + " Server unreachable\n", "! Server unreachable\n"},
      {"error indents and colours the message",
       [](bool c) { return out::render_error("Board feature is not enabled", c); },
       "  " + E + "1;31m\u2717" + R + " " + E + "31mBoard feature is not enabled" + R + "\n",
       "  \u2717 Board feature is not enabled\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_BYTES(c.render(true), c.on);
    EXPECT_BYTES(c.render(false), c.off);
  }
}

// ---- Tables ------------------------------------------------------------------------

struct TableCase {
  const char* name;
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  std::string on;
  std::string off;
};

TEST(OutputTable, ExactBytes) {
  const std::string coloured_open = E + "32mopen" + R;  // 13 bytes, 13 characters
  const std::vector<TableCase> cases = {
      {"no rows prints (none) only", {"NAME", "COLOR"}, {}, "  (none)\n", "  (none)\n"},
      {"ascii, trailing blanks in the last column",
       {"NAME", "COLOR", "DESCRIPTION"},
       {{"bug", "#ff0000", "Something broke"}, {"enhancement", "#00ff00", ""}},
       "  " + E + "1mNAME         COLOR    DESCRIPTION    " + R + "\n"
       "  bug          #ff0000  Something broke\n"
       "  enhancement  #00ff00                 \n",
       "  NAME         COLOR    DESCRIPTION    \n"
       "  bug          #ff0000  Something broke\n"
       "  enhancement  #00ff00                 \n"},
      // Widths count bytes ("éé" is 4, "——" is 6), padding counts characters: the
      // columns come out wider than their longest cells but still line up.
      {"multi-byte cells",
       {"N", "D"},
       {{"éé", "a"}, {"b", "——"}},
       "  " + E + "1mN     D     " + R + "\n"
       "  éé    a     \n"
       "  b     ——    \n",
       "  N     D     \n"
       "  éé    a     \n"
       "  b     ——    \n"},
      {"empty cells still print every header",
       {"NAME", "STATE"},
       {{"", ""}},
       "  " + E + "1mNAME  STATE" + R + "\n" + std::string(13, ' ') + "\n",
       "  NAME  STATE\n" + std::string(13, ' ') + "\n"},
      // A short row ends early; a cell beyond the headers widens nothing and is
      // padded to its own byte length (so a multi-byte one gets trailing blanks).
      {"ragged rows",
       {"A", "B"},
       {{"x"}, {"1", "2", "ééé"}, {}},
       "  " + E + "1mA  B" + R + "\n  x\n  1  2  ééé   \n  \n",
       "  A  B\n  x\n  1  2  ééé   \n  \n"},
      // With colour on, the escape sequences of a coloured status cell count in
      // neither width nor padding; with colour off, cells are measured as they
      // are, escape bytes and all.
      {"coloured cell",
       {"STATE", "N"},
       {{coloured_open, "1"}, {"cancelled", "2"}},
       "  " + E + "1mSTATE      N" + R + "\n"
       "  " + coloured_open + "       1\n"
       "  cancelled  2\n",
       "  STATE          N\n"
       "  " + coloured_open + "  1\n"
       "  cancelled      2\n"},
      {"coloured cells of every width, the last column and one beyond the headers",
       {"A", "STATE"},
       {{E + "2mdraft" + R, E + "31mclosed" + R, E + "35mmerged" + R}, {"longer", "é"}},
       "  " + E + "1mA       STATE " + R + "\n"
       "  " + E + "2mdraft" + R + "   " + E + "31mclosed" + R + "  " + E + "35mmerged" + R + "\n"
       "  longer  é     \n",
       "  A              STATE          \n"
       "  " + E + "2mdraft" + R + "  " + E + "31mclosed" + R + "  " + E + "35mmerged" + R + "\n"
       "  longer         é              \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_BYTES(out::render_table(c.headers, c.rows, true), c.on);
    EXPECT_BYTES(out::render_table(c.headers, c.rows, false), c.off);
    // Rows made by their source are asked for twice (sizing, then writing),
    // once when there are none, and lay out the same.
    int asked = 0;
    const out::Rows made = [&](const out::RowSink& add) {
      ++asked;
      for (const auto& row : c.rows) add(row);
    };
    EXPECT_BYTES(out::render_table(c.headers, made, true), c.on);
    EXPECT_EQ(asked, c.rows.empty() ? 1 : 2);
    EXPECT_BYTES(out::render_table(c.headers, made, false), c.off);
  }
}

// ---- format_time -------------------------------------------------------------------

struct TimeCase {
  std::string input;
  std::string expected;
};

TEST(OutputFormatTime, CutsTo19BytesAndReplacesT) {
  const auto rep = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  const std::vector<TimeCase> cases = {
      {"", ""},
      {"2024-05-01", "2024-05-01"},
      {"2024-05-01T10:20:30", "2024-05-01T10:20:30"},        // 19 bytes: unchanged, T kept
      {"2024-05-01T10:20:30Z", "2024-05-01 10:20:30"},       // 20 bytes
      {"2024-05-01T10:20:30+02:00", "2024-05-01 10:20:30"},  // 25 bytes
      {"2024-05-01T10:20:30.123456Z", "2024-05-01 10:20:30"},
      {"2024-05-01t10:20:30Z", "2024-05-01t10:20:30"},       // only a capital T
      {rep("T", 22), std::string(19, ' ')},
      {"T" + rep("\u00e9", 9), "T" + rep("\u00e9", 9)},     // 19 bytes of which 18 in é: unchanged
      // A character straddling the 19th byte is dropped whole.
      {rep("\u00e9", 10), rep("\u00e9", 9)},                // 20 bytes, é at bytes 19-20
      {"T" + rep("\u00e9", 9) + "x", " " + rep("\u00e9", 9)},
      {"2024-05-01T10:20:3\u00e9Z", "2024-05-01 10:20:3"},    // é at bytes 19-20
      {"2024-05-01T10:20:\u2014Z", "2024-05-01 10:20:"},      // — at bytes 18-20
      {"2024-05-01T10:20:\u00e9Z", "2024-05-01 10:20:\u00e9"}, // é at bytes 18-19
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(out::format_time(c.input), c.expected);
  }
}

// ---- colorize_status ---------------------------------------------------------------

struct StatusCase {
  std::string word;
  std::string on;
};

TEST(OutputStatus, StyledByLowerCaseFormWithCaseKept) {
  const auto s = [](const char* code, const std::string& w) { return E + code + "m" + w + R; };
  const std::vector<StatusCase> cases = {
      {"open", s("32", "open")},         {"active", s("32", "active")},
      {"online", s("32", "online")},     {"running", s("32", "running")},
      {"closed", s("31", "closed")},     {"failed", s("31", "failed")},
      {"error", s("31", "error")},       {"offline", s("31", "offline")},
      {"merged", s("35", "merged")},     {"passed", s("35", "passed")},
      {"success", s("35", "success")},   {"queued", s("33", "queued")},
      {"pending", s("33", "pending")},   {"waiting", s("33", "waiting")},
      {"draft", s("2", "draft")},
      {"Merged", s("35", "Merged")},     {"MERGED", s("35", "MERGED")},
      {"oPeN", s("32", "oPeN")},         {"Draft", s("2", "Draft")},
      {"cancelled", "cancelled"},        {"", ""},
      {"open ", "open "},                {"opened", "opened"},
      {"\u00f6pen", "\u00f6pen"},        {"\u212Aopen", "\u212Aopen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_BYTES(out::render_status(c.word, true), c.on);
    EXPECT_BYTES(out::render_status(c.word, false), c.word);
  }
}

// ---- Colour decision ---------------------------------------------------------------

struct DecisionCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool stdout_is_terminal;
  bool expected;
};

TEST(OutputColorDecision, Table) {
  const std::vector<DecisionCase> cases = {
      {"terminal", {}, true, true},
      {"redirected", {}, false, false},
      {"force on a pipe", {{"CLICOLOR_FORCE", "1"}}, false, true},
      {"force empty counts as set", {{"CLICOLOR_FORCE", ""}}, false, true},
      {"force any other text", {{"CLICOLOR_FORCE", "false"}}, false, true},
      {"force 0 is not forcing", {{"CLICOLOR_FORCE", "0"}}, false, false},
      {"force 0 on a terminal", {{"CLICOLOR_FORCE", "0"}}, true, true},
      {"force beats NO_COLOR", {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false, true},
      {"force beats CLICOLOR=0", {{"CLICOLOR_FORCE", "1"}, {"CLICOLOR", "0"}}, false, true},
      {"NO_COLOR", {{"NO_COLOR", "1"}}, true, false},
      {"NO_COLOR empty", {{"NO_COLOR", ""}}, true, false},
      {"NO_COLOR 0 still off", {{"NO_COLOR", "0"}}, true, false},
      {"NO_COLOR with force 0", {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "0"}}, true, false},
      {"CLICOLOR 0", {{"CLICOLOR", "0"}}, true, false},
      {"CLICOLOR 1 does not force", {{"CLICOLOR", "1"}}, false, false},
      {"CLICOLOR empty", {{"CLICOLOR", ""}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const out::EnvLookup env = [&c](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(out::decide_color(env, c.stdout_is_terminal), c.expected);
  }
}

}  // namespace

namespace {

struct FilterCase {
  std::string in;
  std::string out;
};

std::vector<FilterCase> safe_cases() {
  return {
      {"plain text, ünïcode ✓", "plain text, ünïcode ✓"},
      {"tab\tand\nnewline", "tab\tand\nnewline"},
      {"\x1b[2J", "^[[2J"},
      {"lone\rCR", "lone^MCR"},
      {"crlf\r\nkept", "crlf\r\nkept"},
      {"end\r", "end^M"},
      {std::string("nul\0bel\x07", 8), "nul^@bel^G"},
      {"del\x7f", "del^?"},
      {"\xc2\x9b" "31m", "^[[31m"},
      {"\xc2\x80\xc2\x9f", "^[@^[_"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      {"\x1b]52;c;aGk=\x07", "^[]52;c;aGk=^G"},
      // Bytes that are not UTF-8: one U+FFFD for each maximal invalid subpart.
      {"moved\x9b" "2J", "moved\uFFFD" "2J"},
      {"\x9d" "0;title\x07", "\uFFFD" "0;title^G"},
      {"a\xff\xfe" "b", "a\uFFFD\uFFFD" "b"},
      {"cut \xe2\x82", "cut \uFFFD"},
      {"\xc2", "\uFFFD"},
      {"\xc2\xa0\x9b\xc2\x9b", "\xc2\xa0\uFFFD^[["},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xf4\x90\x80\x80", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xe0\xa0\x80\xe0\x9f\xbf\xc1\xbf", "\xe0\xa0\x80\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xf0\x8f\xbf\xbf\xf5\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xc2\x9f\xc2\xa0\xdf\xbf\xef\xbf\xbd\xee\x80\x80", "^[_\xc2\xa0\xdf\xbf\xef\xbf\xbd\xee\x80\x80"},
  };
}

TEST(SafeText, ControlCharactersComeOutInCaretNotation) {
  for (const auto& c : safe_cases()) {
    EXPECT_EQ(quarn::output::safe(c.in), c.out) << c.in;
  }
}

std::vector<FilterCase> line_cases() {
  return {
      {"plain text, ünïcode ✓", "plain text, ünïcode ✓"},
      {"tab\tstays", "tab\tstays"},
      {"two\nlines", "two^Jlines"},
      {"crlf\r\nsplit", "crlf^M^Jsplit"},
      {"lone\rCR", "lone^MCR"},
      {"\x1b[2J\xc2\x9b", "^[[2J^[["},
      {"evil\n  22222222  trusted-ci  online  gpu", "evil^J  22222222  trusted-ci  online  gpu"},
      {"moved\x9b" "2J\n", "moved\uFFFD" "2J^J"},
  };
}

TEST(SafeText, OneLineValuesShowLineBreaksInCaretNotationToo) {
  for (const auto& c : line_cases()) {
    EXPECT_EQ(quarn::output::safe_line(c.in), c.out) << c.in;
    // A text the caller gives up is given back itself when it needs no change.
    std::string owned = c.in + std::string(32, '.');  // too long to be kept inside the string
    const char* const buffer = owned.data();
    const std::string shown = quarn::output::safe_line(std::move(owned));
    EXPECT_EQ(shown, c.out + std::string(32, '.')) << c.in;
    EXPECT_EQ(shown.data() == buffer, c.in == c.out) << c.in;
  }
}

}  // namespace

namespace {

std::string shown_log_line(std::string_view text) {
  std::string out;
  quarn::output::write_safe_log_line(text, [&out](std::string_view piece) { out += piece; });
  return out;
}

std::vector<FilterCase> log_cases() {
  return {
      {"plain\ttext ✓", "plain\ttext ✓"},
      {"\x1b[32mok\x1b[0m \x1b[1;38:5:196m\x1b[m", "\x1b[32mok\x1b[0m \x1b[1;38:5:196m\x1b[m"},
      {"\x1b]52;c;aGk=\x07", "^[]52;c;aGk=^G"},
      {"\x1b]0;title\x1b\\", "^[]0;title^[\\"},
      {"\x1b[2J\x1b[H\x1b[1A\x1b[?25l", "^[[2J^[[H^[[1A^[[?25l"},
      {"\x1b[31", "^[[31"},
      {"\x1b[3 m\x1b", "^[[3 m^["},
      {"\xc2\x9b" "31m\x7f", "^[[31m^?"},
      {"two\nlines\r\nhere", "two^Jlines^M^Jhere"},
      {"bar 50%\rbar 100%\r", "bar 50%^Mbar 100%\r"},
      {std::string("nul\0", 4), "nul^@"},
      // An attribute left set is reset at the line's end; a plain reset
      // (ESC "[0m" or ESC "[m") last leaves nothing to reset.
      {"\x1b[1m\x9b" "2J\xf0\x9f\x98", "\x1b[1m\uFFFD" "2J\uFFFD\x1b[0m"},
      {"\x1b[8m", "\x1b[8m\x1b[0m"},
      {"\x1b[30;40mblack\r", "\x1b[30;40mblack\r\x1b[0m"},
      {"\x1b[31mred\x1b[0m\x1b[0;4m", "\x1b[31mred\x1b[0m\x1b[0;4m\x1b[0m"},
      {"\x1b[31mred\x1b[m", "\x1b[31mred\x1b[m"},
      {"\x1b[38;5;0m\x1b[", "\x1b[38;5;0m^[[\x1b[0m"},
      {"\x1b[8mx\x1b[0\x1b]0;t\x07", "\x1b[8mx^[[0^[]0;t^G\x1b[0m"},
  };
}

TEST(SafeText, JobLogLinesKeepColoursAndNothingElse) {
  for (const auto& c : log_cases()) EXPECT_EQ(shown_log_line(c.in), c.out) << c.in;
}

// The filter passes over plain text a word at a time and decodes only where a
// byte needs it: each case comes out the same wherever it stands in a longer
// text, after ASCII or characters of several bytes of any length, so at every
// place within a word (and after a text, for those a line's end does not
// change).
TEST(SafeText, TheSameWhereverTheTextStands) {
  const std::string after(17, 'q');
  for (const std::string unit : {"p", "\xc3\xa9", "\xe2\x9c\x93", "\xf0\x9f\x98\x80"}) {
    for (std::size_t n = 0; n < 17; ++n) {
      std::string before;
      for (std::size_t k = 0; k < n; ++k) before += unit;
      for (const auto& c : safe_cases()) {
        EXPECT_EQ(quarn::output::safe(before + c.in + after), before + c.out + after) << n << c.in;
      }
      for (const auto& c : line_cases()) {
        EXPECT_EQ(quarn::output::safe_line(before + c.in + after), before + c.out + after) << n << c.in;
      }
      for (const auto& c : log_cases()) EXPECT_EQ(shown_log_line(before + c.in), before + c.out) << n << c.in;
    }
  }
}

TEST(SafeText, TextWithoutControlsIsOnePieceOfTheTextItself) {
  const std::string text = "\x1b[1mbuilding\x1b[0m target ✓";
  std::vector<std::string_view> pieces;
  quarn::output::write_safe_log_line(text, [&](std::string_view p) { pieces.push_back(p); });
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].data(), text.data());
  EXPECT_EQ(pieces[0].size(), text.size());
}

TEST(JsonText, DelAndC1AreEscapedAndNothingElseChanges) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"({"a":"b\u001b","c":[1,2.5,null]})", R"({"a":"b\u001b","c":[1,2.5,null]})"},
      {"{\n  \"k\\u0085\x7f\": \"\xc2\x9b\xc2\x80\xc2\x9f\xc2\xa0\xc3\xa9\"\n}",
       "{\n  \"k\\u0085\\u007f\": \"\\u009b\\u0080\\u009f\xc2\xa0\xc3\xa9\"\n}"},
      {"\"\xe2\x82\xac\xc2\"", "\"\xe2\x82\xac\xc2\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quarn::output::escape_json_controls(c.in), c.out) << c.in;
}

// A value hidden everywhere is hidden by every filter of server text, before
// the controls are filtered; a value too short to hide is not. (The value is
// this test's own: no other test of this program shows it.)
TEST(HiddenValues, EveryFilterHidesThem) {
  namespace out = quarn::output;
  namespace hiding = quarn::hiding;
  const std::string plain = "Hv-7\xc3\xa9q\"z";
  const std::string value = R"(Hv-7\u00e9q\"z)";  // as a JSON string spells it
  hiding::hide_everywhere("short");  // under the floor: never hidden
  hiding::hide_everywhere(plain);
  EXPECT_EQ(out::safe("a short " + plain + "\x1b.\n"), "a short [hidden]^[.\n");
  EXPECT_EQ(out::safe_line("<" + value + ">\n"), "<[hidden]>^J");
  EXPECT_EQ(out::safe_line_of("x" + plain), "x[hidden]");
  EXPECT_EQ(out::safe_line("Hv-7%C3%A9q%22z"), "[hidden]");
  EXPECT_EQ(shown_log_line("\x1b[1m" + plain), "\x1b[1m[hidden]\x1b[0m");
  // JSON text is left as it is: the JSON writer hides values inside the
  // strings that hold them, where hiding cannot break the JSON around them.
  EXPECT_EQ(out::escape_json_controls(R"({"t":")" + value + "\x7f\"}"), R"({"t":")" + value + R"(\u007f"})");
}

// The colour sequences a job's line keeps split no value: the terminal draws
// the value whole. The span is hidden, its colour sequences follow "[hidden]"
// so the colours after it are what they would have been, and a line left
// coloured is reset at its end as ever. Where colours are not kept, or a
// sequence other than a colour stands in between, the terminal shows it and
// the value is not whole. (The value is this test's own.)
TEST(HiddenValues, ColoursInAJobsLineSplitNoValue) {
  const std::string token = "qrn_oaF1LlqsmajAIx7Vd0Kp3EwT9zYb5NcRhRZJ";
  const std::string rest = token.substr(6);
  quarn::hiding::hide_everywhere(token);
  const std::vector<FilterCase> cases = {
      {"echo qrn_oa\x1b[0m" + rest, "echo [hidden]\x1b[0m"},
      {"token=\x1b[01;31mqrn_oaF1Llqs\x1b[m" + token.substr(12), "token=\x1b[01;31m[hidden]\x1b[m"},
      {"\x1b[32mqrn_oaF1Ll\x1b[1m" + token.substr(10) + "\x1b[0m", "\x1b[32m[hidden]\x1b[1m\x1b[0m"},
      {"q\x1b[1mr\x1b[2;3mn\x1b[38:5:9m" + token.substr(3) + " after", "[hidden]\x1b[1m\x1b[2;3m\x1b[38:5:9m after\x1b[0m"},
      {"%71\x1b[1m%7\x1b[2m2" + token.substr(2), "[hidden]\x1b[1m\x1b[2m\x1b[0m"},
      {"\x1b[1m" + token + "\x1b[0m", "\x1b[1m[hidden]\x1b[0m"},
      {"qrn_oa\x1b]0;t\x07" + rest, "qrn_oa^[]0;t^G" + rest},
      {"qrn_oa\x1b[0m", "qrn_oa\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_BYTES(shown_log_line(c.in), c.out);
  EXPECT_EQ(quarn::output::safe("qrn_oa\x1b[0m" + rest), "qrn_oa^[[0m" + rest);
}

}  // namespace
