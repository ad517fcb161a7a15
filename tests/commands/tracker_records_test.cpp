/*
 * Tests JSON decoding of issue and pull request records, plus two tracker helpers. Each record
 * decodes either from an object keyed by field name or from an array holding the fields in order.
 * Absent, null or unknown members leave a field empty. A value of the wrong kind, a number out of
 * range or an array of the wrong length fails with an exact error text. A list of records fails as
 * a whole when one element is bad. The tracker tests pin down which member of a creation reply
 * supplies the new number, and how a web link is joined and percent-encoded.
 */
#include "commands/tracker_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "record/record.hpp"
#include "support/decode_cases.hpp"

namespace quarn::commands {
namespace {

using issue::Issue;
using issue::IssueAuthor;
using issue::Label;
using pr::Author;
using pr::PullRequest;

// In these tables an empty error text goes with a successful decode into the given record, and a
// non-empty text with a failure whose message must match it exactly.
template <class R>
using Case = test::DecodeCase<R>;
using test::expect_decode_cases;

// This is the populated issue that both the object form and the array form below must produce. In
// the array form the author nests as a one-element array and each label as a two-element array.
Issue full_issue() {
  return Issue{7,
               "T",
               "open",
               "B",
               "2024-05-01T10:00:00Z",
               IssueAuthor{"bob"},
               std::vector<Label>{Label{"bug", "f00"}}};
}

TEST(IssueRecord, DecodesObjectAndArrayFormsWithExactFailureTexts) {
  // Member names match case-sensitively, so "Number" and "TITLE" are ignored just like "other". An
  // empty author object or an empty label list stays present and does not equal Issue{}. The
  // number accepts 0 through 4294967295; one more, a negative, a string or any float, even 5.0
  // written as 5e0, fails as not u32. A short array reports the expected count, while a long one
  // reports only "fewer elements".
  const std::vector<Case<Issue>> cases = {
      {R"({})", Issue{}, ""},
      {R"({"Number":5,"other":[1,2],"TITLE":"x"})", Issue{}, ""},
      {R"({"number":7,"title":"T","state":"open","body":"B","inserted_at":"2024-05-01T10:00:00Z",
           "author":{"username":"bob","id":3},"labels":[{"name":"bug","color":"f00"}]})",
       full_issue(), ""},
      {R"([7,"T","open","B","2024-05-01T10:00:00Z",["bob"],[["bug","f00"]]])", full_issue(), ""},
      {R"([null,null,null,null,null,null,null])", Issue{}, ""},
      {R"({"number":null,"author":null,"labels":null})", Issue{}, ""},
      {R"({"author":{}})", Issue{.author = IssueAuthor{}}, ""},
      {R"({"labels":[]})", Issue{.labels = std::vector<Label>{}}, ""},
      {R"({"labels":[{"name":"a"}]})", Issue{.labels = std::vector<Label>{Label{"a", {}}}}, ""},
      {R"({"title":"say \"hi\" \\ there"})", Issue{.title = "say \"hi\" \\ there"}, ""},
      {R"({"number":0})", Issue{.number = 0u}, ""},
      {R"({"number":4294967295})", Issue{.number = 4294967295u}, ""},
      // The record's own value of the wrong kind.
      {R"(null)", {}, "invalid type: null, expected struct Issue"},
      {R"(true)", {}, "invalid type: boolean `true`, expected struct Issue"},
      {R"("x")", {}, "invalid type: string \"x\", expected struct Issue"},
      {R"(-3)", {}, "invalid type: integer `-3`, expected struct Issue"},
      {R"(2.5)", {}, "invalid type: floating point `2.5`, expected struct Issue"},
      // Array form lengths; an element fails before the length is judged.
      {R"([1,"T","open","B","t",null])",
       {},
       "invalid length 6, expected struct Issue with 7 elements"},
      {R"([])", {}, "invalid length 0, expected struct Issue with 7 elements"},
      {R"([1,"T","open","B","t",null,null,null])",
       {},
       "invalid length 8, expected fewer elements in array"},
      {R"(["x"])", {}, "invalid type: string \"x\", expected u32"},
      // number
      {R"({"number":"7"})", {}, "invalid type: string \"7\", expected u32"},
      {R"({"number":7.5})", {}, "invalid type: floating point `7.5`, expected u32"},
      {R"({"number":5.0})", {}, "invalid type: floating point `5.0`, expected u32"},
      {R"({"number":5e0})", {}, "invalid type: floating point `5.0`, expected u32"},
      {R"({"number":-1})", {}, "invalid value: integer `-1`, expected u32"},
      {R"({"number":4294967296})", {}, "invalid value: integer `4294967296`, expected u32"},
      {R"({"number":true})", {}, "invalid type: boolean `true`, expected u32"},
      // text fields
      {R"({"title":3})", {}, "invalid type: integer `3`, expected a string"},
      {R"({"state":false})", {}, "invalid type: boolean `false`, expected a string"},
      {R"({"inserted_at":[]})", {}, "invalid type: sequence, expected a string"},
      {R"({"body":{}})", {}, "invalid type: map, expected a string"},
      // With several bad members the first in name order fails.
      {R"({"title":1,"body":2})", {}, "invalid type: integer `2`, expected a string"},
      // labels
      {R"({"labels":{}})", {}, "invalid type: map, expected a sequence"},
      {R"({"labels":"bug"})", {}, "invalid type: string \"bug\", expected a sequence"},
      {R"({"labels":[{"name":"a"},null]})", {}, "invalid type: null, expected struct Label"},
      {R"({"labels":["bug"]})", {}, "invalid type: string \"bug\", expected struct Label"},
      {R"({"labels":[["a"]]})", {}, "invalid length 1, expected struct Label with 2 elements"},
      {R"({"labels":[["a","b","c"]]})", {}, "invalid length 3, expected fewer elements in array"},
      {R"({"labels":[[1,"b"]]})", {}, "invalid type: integer `1`, expected a string"},
      {R"({"labels":[{"color":7}]})", {}, "invalid type: integer `7`, expected a string"},
      // author
      {R"({"author":"x"})", {}, "invalid type: string \"x\", expected struct IssueAuthor"},
      {R"({"author":[]})", {}, "invalid length 0, expected struct IssueAuthor with 1 element"},
      {R"({"author":["a","b"]})", {}, "invalid length 2, expected fewer elements in array"},
      {R"({"author":[3]})", {}, "invalid type: integer `3`, expected a string"},
      {R"({"author":{"username":1}})", {}, "invalid type: integer `1`, expected a string"},
  };
  expect_decode_cases(cases);
}

// IssueAuthor and Label also decode on their own under the same rules: a one-element array for the
// author, a two-element array for the label, and a top-level null rejected with the struct's name.
TEST(IssueRecord, SmallRecordsDecodeOnTheirOwn) {
  expect_decode_cases<IssueAuthor>({
      {R"(["bob"])", IssueAuthor{"bob"}, ""},
      {R"([null])", IssueAuthor{}, ""},
      {R"({"Username":"x"})", IssueAuthor{}, ""},
      {R"(null)", {}, "invalid type: null, expected struct IssueAuthor"},
  });
  expect_decode_cases<Label>({
      {R"(["a",null])", Label{"a", {}}, ""},
      {R"({"color":"0f0"})", Label{{}, "0f0"}, ""},
      {R"(null)", {}, "invalid type: null, expected struct Label"},
      {R"([])", {}, "invalid length 0, expected struct Label with 2 elements"},
  });
}

TEST(PullRequestRecord, DecodesObjectAndArrayFormsWithExactFailureTexts) {
  // The pull request array form has nine slots in field order, ending with the author. The object
  // form ignores extra members such as the author's email and merged.
  const PullRequest full{
      3, "T", "open", "main", "feature/x", "B", "passed", "2024-05-01T10:00:00Z", Author{"ann"}};
  // In the all-integers array the first slot, a u32, accepts 1. The failure therefore comes from
  // the second slot, the title, before the length of 8 is ever judged.
  const std::vector<Case<PullRequest>> cases = {
      {R"({})", PullRequest{}, ""},
      {R"({"number":3,"title":"T","state":"open","base_branch":"main","head_branch":"feature/x",
           "body":"B","ci_status":"passed","inserted_at":"2024-05-01T10:00:00Z",
           "author":{"username":"ann","email":"a@x"},"merged":true})",
       full, ""},
      {R"([3,"T","open","main","feature/x","B","passed","2024-05-01T10:00:00Z",["ann"]])", full,
       ""},
      {R"([null,null,null,null,null,null,null,null,null])", PullRequest{}, ""},
      {R"({"author":{}})", PullRequest{.author = Author{}}, ""},
      {R"({"author":null})", PullRequest{}, ""},
      {R"([1,2,3,4,5,6,7,8])", {}, "invalid type: integer `2`, expected a string"},
      {R"([null,null,null,null,null,null,null,null])",
       {},
       "invalid length 8, expected struct PullRequest with 9 elements"},
      {R"([null,null,null,null,null,null,null,null,null,null])",
       {},
       "invalid length 10, expected fewer elements in array"},
      {R"(null)", {}, "invalid type: null, expected struct PullRequest"},
      {R"("pr")", {}, "invalid type: string \"pr\", expected struct PullRequest"},
      {R"({"number":-5})", {}, "invalid value: integer `-5`, expected u32"},
      {R"({"number":1.5})", {}, "invalid type: floating point `1.5`, expected u32"},
      {R"({"title":7})", {}, "invalid type: integer `7`, expected a string"},
      {R"({"head_branch":["x"]})", {}, "invalid type: sequence, expected a string"},
      {R"({"author":"x"})", {}, "invalid type: string \"x\", expected struct Author"},
      {R"({"author":[]})", {}, "invalid length 0, expected struct Author with 1 element"},
      {R"({"author":["a","b"]})", {}, "invalid length 2, expected fewer elements in array"},
      {R"({"author":true})", {}, "invalid type: boolean `true`, expected struct Author"},
  };
  expect_decode_cases(cases);
  // An unknown member next to a null username still decodes to an empty Author.
  expect_decode_cases<Author>({
      {R"(["ann"])", Author{"ann"}, ""},
      {R"({"username":null,"x":1})", Author{}, ""},
      {R"(3)", {}, "invalid type: integer `3`, expected struct Author"},
  });
}

// A vector accepts elements of both forms side by side. A single float number anywhere throws
// DecodeError for the whole list, and an object where a list is expected throws as well.
TEST(IssueRecord, ListsFailWholeOnOneBadRecord) {
  auto list = record::decode<std::vector<Issue>>(
      json::Document::from_body(R"([{"number":1},[2,null,null,null,null,null,null]])"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].number, 2u);
  EXPECT_THROW(
      record::decode<std::vector<Issue>>(json::Document::from_body(R"([{"number":1},{"number":1.5}])")),
      record::DecodeError);
  EXPECT_THROW(record::decode<std::vector<PullRequest>>(json::Document::from_body(R"({"number":1})")),
               record::DecodeError);
}

TEST(Tracker, CreatedNumberTakesTheFirstPresentCandidate) {
  struct C {
    std::string reply;
    std::uint64_t number;
  };
  // With kIssue's candidates the cases show the order issue.number, then data.number, then
  // top-level number. An issue that is null, an array or lacks number falls through to the next
  // candidate. A present but invalid value, such as the string "5", yields 0 even though
  // data.number is 3. Negatives, floats like 2.0 and non-object replies also give 0, while the
  // largest u64 is kept.
  const std::vector<C> cases = {
      {R"({"issue":{"number":12}})", 12},
      {R"({"issue":{"number":"5"},"data":{"number":3}})", 0},
      {R"({"issue":{"title":"x"},"data":{"number":3}})", 3},
      {R"({"data":{"number":3},"number":4})", 3},
      {R"({"number":4})", 4},
      {R"({"number":-1})", 0},
      {R"({"number":2.0})", 0},
      {R"({"number":18446744073709551615})", 18446744073709551615u},
      {R"({"issue":null,"number":4})", 4},
      {R"({"issue":[1],"number":4})", 4},
      {R"({})", 0},
      {R"([1,2])", 0},
      {R"("x")", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(tracker::created_number(json::Document::from_body(c.reply), tracker::kIssue.number_at),
              c.number);
  }
}

TEST(Tracker, WebLinkNeverDoublesTheSlashAndEncodesLikeTheRequest) {
  // Trailing slashes on the base, even two of them, are dropped before the owner. Owner and repo
  // are percent-encoded, so a space becomes %20, and a slash or question mark inside the repo is
  // escaped, keeping the repo a single path segment.
  EXPECT_EQ(tracker::web_link("http://h:3000", "acme", "web", "issues", 5),
            "http://h:3000/acme/web/issues/5");
  EXPECT_EQ(tracker::web_link("http://h/forge//", "acme", "web", "pull", 0),
            "http://h/forge/acme/web/pull/0");
  EXPECT_EQ(tracker::web_link("http://h", "ac me", "web/x?y", "issues", 1),
            "http://h/ac%20me/web%2Fx%3Fy/issues/1");
}

}  // namespace
}  // namespace quarn::commands
