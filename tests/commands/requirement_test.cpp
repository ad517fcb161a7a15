#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "commands/mod.hpp"
#include "commands/requirement.hpp"
#include "record/record.hpp"
#include "support/grammar_cases.hpp"
#include "support/parsed_oracle.hpp"

namespace quarn::commands::requirement {
namespace {

using Kind = ParseOutcome::Kind;

RequirementCommand parsed(const std::vector<std::string>& args) {
  ParseOutcome out = parse_arguments(args);
  EXPECT_EQ(out.kind, Kind::Run) << out.text;
  return RequirementArgs::from_arg_matches_mut(out.matches).command;
}

TEST(RequirementGrammar, OutcomeOfEachInput) {
  const std::vector<test::ParseCase> cases = {
      {{"requirement"}, Kind::Usage, "Manage requirements and traceability"},
      {{"requirement", "--help"}, Kind::Help, "Seed all Quarn platform requirements"},
      {{"requirement", "list", "--help"}, Kind::Help,
       "Filter by category (functional, security, performance, reliability, usability, "
       "integration)"},
      {{"requirement", "create", "--help"}, Kind::Help, "--parent-id PARENT_ID"},
      {{"requirement", "status", "--help"}, Kind::Help,
       "Fail on partial coverage too (default: only fail on uncovered)"},
      {{"requirement", "seed", "--help"}, Kind::Help, "Clear existing requirements before seeding"},
      {{"requirement", "view"}, Kind::Usage, "error:"},
      {{"requirement", "update"}, Kind::Usage, "error:"},
      {{"requirement", "create", "--title", "T"}, Kind::Usage, "error:"},
      {{"requirement", "create", "--requirement-id", "R"}, Kind::Usage, "error:"},
      {{"requirement", "update", "R", "--parent-id", "p"}, Kind::Usage, "error:"},
      {{"requirement", "view", "R", "S"}, Kind::Usage, "error:"},
      {{"requirement", "list", "--status"}, Kind::Usage, "error:"},
      {{"requirement", "list", "--status", "a", "--status", "b"}, Kind::Usage, "error:"},
      {{"requirement", "status", "--strict=x"}, Kind::Usage, "error:"},
      {{"requirement", "status", "--strict", "--strict"}, Kind::Usage, "error:"},
      {{"requirement", "seed", "--clear=yes"}, Kind::Usage, "error:"},
      {{"requirement", "matrix", "a/b"}, Kind::Usage, "error:"},
      {{"requirement", "frob"}, Kind::Usage, "error:"},
      {{"requirement", "view", std::string("\xff")}, Kind::Usage, "UTF-8"},
  };
  test::expect_parse_cases(cases);
}

TEST(RequirementGrammar, SubcommandsInHelpOrder) {
  test::expect_subcommands_in_order(
      {"requirement", "--help"},
      {{"list", "List requirements for a repository"},
       {"view", "View a specific requirement"},
       {"create", "Create a new requirement"},
       {"update", "Update an existing requirement"},
       {"matrix", "Show the traceability matrix"},
       {"status", "Check requirement coverage status (exit 1 if uncovered requirements exist)"},
       {"seed", "Seed all Quarn platform requirements (204 requirements across 16 domains)"}});
}

TEST(RequirementGrammar, RecordsCarryTheValuesAsTyped) {
  auto view = std::get<View>(parsed({"requirement", "view", "REQ-ACCT-001"}));
  EXPECT_EQ(view.id, "REQ-ACCT-001");
  EXPECT_FALSE(view.repo);
  view = std::get<View>(parsed({"requirement", "view", "--repo", "a/b", "x/y?z"}));
  EXPECT_EQ(view.id, "x/y?z");
  EXPECT_EQ(view.repo, "a/b");

  auto list = std::get<List>(parsed({"requirement", "list", "--status", "any word at all"}));
  EXPECT_EQ(list.status, "any word at all");
  EXPECT_FALSE(list.category);
  EXPECT_FALSE(list.repo);

  auto create = std::get<Create>(parsed({"requirement", "create", "--title", "T", "--requirement-id", "R"}));
  EXPECT_EQ(create.requirement_id, "R");
  EXPECT_EQ(create.title, "T");
  EXPECT_FALSE(create.description || create.category || create.priority || create.status ||
               create.parent_id || create.repo);
  create = std::get<Create>(parsed({"requirement", "create", "--requirement-id", "R", "--title", "",
                                    "--description", "D", "--category", "C", "--priority", "P",
                                    "--status", "S", "--parent-id", "U", "--repo", "a/b"}));
  EXPECT_EQ(create.title, "");
  EXPECT_EQ(create.description, "D");
  EXPECT_EQ(create.category, "C");
  EXPECT_EQ(create.priority, "P");
  EXPECT_EQ(create.status, "S");
  EXPECT_EQ(create.parent_id, "U");
  EXPECT_EQ(create.repo, "a/b");

  auto update = std::get<Update>(parsed({"requirement", "update", "ID"}));
  EXPECT_EQ(update.id, "ID");
  EXPECT_FALSE(update.title || update.description || update.category || update.priority ||
               update.status || update.repo);

  EXPECT_FALSE(std::get<StatusArgs>(parsed({"requirement", "status"})).strict);
  EXPECT_TRUE(std::get<StatusArgs>(parsed({"requirement", "status", "--strict"})).strict);

  auto seed = std::get<Seed>(parsed({"requirement", "seed", "--clear", "--repo", "o/r"}));
  EXPECT_TRUE(seed.clear);
  EXPECT_EQ(seed.repo, "o/r");
  EXPECT_FALSE(std::get<Seed>(parsed({"requirement", "seed"})).clear);
  EXPECT_EQ(std::get<Matrix>(parsed({"requirement", "matrix", "--repo", "o/r"})).repo, "o/r");
}

// What a reply text decodes to: the error message, or "" for success.
template <class T>
std::string decode_error(const std::string& text, bool from_text) {
  try {
    if (from_text) {
      record::from_text<T>(text);
    } else {
      test::parsed::from_json<T>(nlohmann::json::parse(text));
    }
    return "";
  } catch (const record::DecodeError& e) {
    return e.what();
  }
}

TEST(RequirementRecords, DecodeStrictly) {
  struct C {
    std::string text;
    bool ok;
  };
  const std::vector<C> detail_cases = {
      {R"({})", true},
      {R"({"id":null,"version":"2","children":[1,{}],"test_links":[],"other":5})", true},
      {R"({"version":2})", false},
      {R"({"children":{}})", false},
      {R"({"test_links":"x"})", false},
      {R"({"title":"a","title":"b"})", false},
      {R"({"other":1,"other":2})", true},  // undeclared members are not read
      {R"(["i","r","t","d","c","p","s","v","u",[],[]])", true},
      {R"(["i","r","t","d","c","p","s","v","u",[]])", false},
      {R"(["i","r","t","d","c","p","s","v","u",[],[],null])", false},
      {R"("text")", false},
      {R"(null)", false},
  };
  for (const auto& c : detail_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_error<RequirementDetail>(c.text, true).empty(), c.ok)
        << decode_error<RequirementDetail>(c.text, true);
  }
  EXPECT_NE(decode_error<RequirementDetail>("3", true).find("expected struct RequirementDetail"),
            std::string::npos);

  const std::vector<C> row_cases = {
      {R"({"test_count":4294967295})", true},
      {R"({"test_count":4294967296})", false},
      {R"({"test_count":-1})", false},
      {R"({"test_count":3.5})", false},
      {R"({"test_count":3.0})", false},
      {R"({"test_count":null,"title":null})", true},
      {R"({"title":"a","title":"b"})", true},  // a parsed reply keeps the last one
      {R"({"id":7})", false},
      {R"(["i","r","t","c","p","s",1])", true},
      {R"(["i","r","t","c","p","s"])", false},
      {R"(["i","r","t","c","p","s",1,2])", false},
  };
  for (const auto& c : row_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_error<Requirement>(c.text, false).empty(), c.ok)
        << decode_error<Requirement>(c.text, false);
  }
  const auto r = test::parsed::from_json<Requirement>(nlohmann::json::parse(R"({"title":"a","title":"b"})"));
  EXPECT_EQ(r.title, "b");
}

TEST(RequirementCatalogue, DomainsAndRowsInOrder) {
  const std::vector<DomainDef> domains = all_domains();
  ASSERT_EQ(domains.size(), 16u);
  EXPECT_EQ(domains.front().prefix, "REQ-ACCT");
  EXPECT_EQ(domains.front().title, "Accounts");
  EXPECT_EQ(domains.back().prefix, "REQ-AUTH");
  EXPECT_EQ(domains.back().description,
            "Permission model, role hierarchy, action authorization, team permissions");
  EXPECT_EQ(domains[0].rows.back().requirement_id, "REQ-ACCT-026");
  EXPECT_EQ(domains[4].rows.back().requirement_id, "REQ-CI-025");
  EXPECT_EQ(domains[13].rows.back().requirement_id, "REQ-SITES-003");
  EXPECT_EQ(domains[15].rows.back().requirement_id, "REQ-AUTH-008");
  // The first rows of a domain that are neither critical nor low are the high ones.
  const RequirementDef first = domains[0].rows.front();
  EXPECT_EQ(first, (RequirementDef{"REQ-ACCT-001", "functional",
                                   "Users can register with email and password", "high"}));
  EXPECT_EQ(domains[0].rows[15].priority, "high");    // REQ-ACCT-016
  EXPECT_EQ(domains[0].rows[17].priority, "high");    // REQ-ACCT-018
  EXPECT_EQ(domains[0].rows[19].priority, "medium");  // REQ-ACCT-020
  EXPECT_EQ(domains[0].rows[18].priority, "low");     // REQ-ACCT-019
  EXPECT_EQ(domains[0].rows[12].priority, "critical");  // REQ-ACCT-013
  EXPECT_EQ(all_domains(), domains);
}

}  // namespace
}  // namespace quarn::commands::requirement
