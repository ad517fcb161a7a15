// `quarn requirement seed` against a fake forge that keeps the requirements it
// is sent, as a server would: a second create of the same id is refused, and
// each requirement can be looked up by its id.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/requirement.hpp"
#include "support/cli.hpp"
#include "support/e2e_case.hpp"
#include "support/fake_forge.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;
using nlohmann::json;
using commands::requirement::all_domains;

// Collection path of acme/web's requirements: a POST here creates one, a GET lists them, and a GET
// of kBase plus "/" plus an id looks one up.
const std::string kBase = "/api/v1/acme/web/requirements";

// The requirements of acme/web, kept by the fake forge that the store owns:
// the forge is its last member, so it goes first and its server thread has
// ended before anything its handlers use goes.
class Store {
 public:
  // Replaces the reply to the create of one requirement id.
  using Fault = std::function<std::optional<Reply>(const json& body)>;

  // Handlers are registered once, before any run. Each one locks mutex_ because it runs on the
  // forge's server thread while the test reads records() from its own thread.
  Store() {
    forge_.on("POST", kBase, [this](const Request& r) { return create(r); });
    // The listing returns every stored record under "requirements", in the map's order of
    // requirement id. This includes records put in by add.
    forge_.on("GET", kBase, [this](const Request&) {
      std::lock_guard lock(mutex_);
      json list = json::array();
      for (const auto& [id, rec] : records_) list.push_back(rec);
      return Reply::json(200, json{{"requirements", list}}.dump());
    });
    // Lookup routes exist only for the catalogue's ids: each domain's prefix, which names its
    // parent, and each row's requirement_id. An id stored by add outside the catalogue, such as
    // OTHER-1, can be listed but not looked up.
    std::vector<std::string> ids;
    for (const auto& d : all_domains()) {
      ids.emplace_back(d.prefix);
      for (const auto& row : d.rows) ids.emplace_back(row.requirement_id);
    }
    for (const std::string& id : ids) {
      // The id is captured by value because ids is a local vector that is gone once the
      // constructor returns.
      forge_.on("GET", kBase + "/" + id, [this, id](const Request&) {
        std::lock_guard lock(mutex_);
        auto it = records_.find(id);
        // A stored record is returned as kept, with its server id. A catalogue id not yet stored
        // gets a 404, which is how the refusal cases see "not found".
        if (it == records_.end()) return Reply::json(404, R"({"error":"not found"})");
        return Reply::json(200, it->second.dump());
      });
    }
  }

  // Marks a requirement as already on the server. Its server id starts with "old-" so it differs
  // from the "uuid-N" ids that create hands out, and it has no parent_id. A second add of the same
  // id overwrites the first.
  void add(const std::string& id) {
    std::lock_guard lock(mutex_);
    records_[id] = json{{"id", "old-" + id}, {"requirement_id", id}};
  }
  // The fault is consulted on every create before the duplicate check, so a faulted id is refused
  // even when it is not stored.
  void set_fault(Fault f) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(f);
  }
  // Create replies leave out the server's id for this requirement.
  void without_id_for(std::string id) {
    std::lock_guard lock(mutex_);
    no_id_ = std::move(id);
  }
  // The create of this requirement keeps it but answers with this reply.
  void answer_create(const std::string& id, Reply reply) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(id, std::move(reply));
  }
  // Returns a copy taken under the lock, so the caller can read it while the server thread keeps
  // writing.
  std::map<std::string, json> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  FakeForge& forge() { return forge_; }

 private:
  // A create runs in this order. The fault may replace the whole reply and store nothing. A
  // requirement_id already stored is refused with 422 "has already been taken". Otherwise the body
  // is stored with a fresh server id, and the reply is the canned answer for that id if one is
  // set, else the stored record as 201.
  Reply create(const Request& r) {
    const json body = json::parse(r.body);
    std::lock_guard lock(mutex_);
    if (fault_) {
      if (auto reply = fault_(body)) return *reply;
    }
    const std::string id = body.at("requirement_id");
    if (records_.count(id) != 0) {
      return Reply::json(422, R"({"errors":{"requirement_id":["has already been taken"]}})");
    }
    // The stored record is the body as sent. It keeps the parent_id the client chose, or lacks one
    // if none was sent; expect_tree and the parent tests read it here.
    json rec = body;
    // Pre-increment makes the first create "uuid-1", the second "uuid-2", and so on. The parent
    // REQ-ACCT is the first POST, so its rows carry "uuid-1".
    rec["id"] = "uuid-" + std::to_string(++next_);
    records_[id] = rec;
    // Checked after the record is stored, so a requirement with a canned answer exists on the
    // server whatever that answer says.
    if (const auto answer = answers_.find(id); answer != answers_.end()) return answer->second;
    json reply = rec;
    // Only the stored copy keeps its id; the reply for this one requirement drops it, so the
    // client cannot learn it.
    if (id == no_id_) reply.erase("id");
    return Reply::json(201, reply.dump());
  }

  // Guards every field below except forge_; mutable so that the const records() can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, json> records_;
  Fault fault_;
  std::string no_id_;
  std::map<std::string, Reply> answers_;
  int next_ = 0;
  FakeForge forge_;
};

// Arguments of one seed run on acme/web; clear adds --clear.
std::vector<std::string> seed_args(bool clear = false) {
  std::vector<std::string> args = {"requirement", "seed", "--repo", "acme/web"};
  if (clear) args.emplace_back("--clear");
  return args;
}

// One line of marks per domain, `mark` for each row.
std::string marks(char mark) {
  std::string text;
  // Example: a domain of 8 rows gives "........\n". Parents get no mark, so the text has one line
  // per domain and one mark per row.
  for (const auto& d : all_domains()) text += std::string(d.rows.size(), mark) + "\n";
  return text;
}

// Expected standard output before the totals: one line per domain, in catalogue order. The line is
// "Exists:" as info when the parent was already there, and "Created parent:" as ok otherwise.
std::string parent_lines(bool existing) {
  std::string text;
  for (const auto& d : all_domains()) {
    const std::string line = std::string(d.prefix) + " \u2014 " + std::string(d.title);
    text += existing ? info("Exists: " + line) : ok("Created parent: " + line);
  }
  return text;
}

// Example: done(218, 1) is a blank line followed by "Done! Created: 218, Skipped (existing): 1,
// Total: 219".
std::string done(int created, int skipped) {
  return "\n" + ok("Done! Created: " + std::to_string(created) + ", Skipped (existing): " +
                   std::to_string(skipped) + ", Total: " + std::to_string(created + skipped));
}

std::size_t count(const std::vector<Request>& reqs, const std::string& method) {
  std::size_t n = 0;
  // The comparison is a bool that adds 0 or 1.
  for (const auto& r : reqs) n += r.method == method;
  return n;
}

// Checks that the store holds the whole catalogue, 219 parents and rows together. It also checks
// that each row's parent_id is the server id of its own domain's parent.
void expect_tree(const Store& store) {
  const auto records = store.records();
  ASSERT_EQ(records.size(), 219u);
  for (const auto& d : all_domains()) {
    const json& parent = records.at(std::string(d.prefix));
    for (const auto& row : d.rows) {
      const json& rec = records.at(std::string(row.requirement_id));
      EXPECT_EQ(rec.at("parent_id"), parent.at("id")) << row.requirement_id;
    }
  }
}

TEST(RequirementSeed, CreatesTheWholeCatalogueThenSkipsItAll) {
  Store store;
  FakeForge& forge = store.forge();
  CliEnv env;
  env.write_config(forge.url(), "t0k", std::nullopt);

  // First run on an empty store: every create succeeds, so there is one POST per requirement and
  // no lookups.
  CliResult r = env.run(seed_args());
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, parent_lines(false) + done(219, 0));
  EXPECT_EQ(r.err, marks('.'));
  expect_tree(store);

  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 219u);
  EXPECT_EQ(count(reqs, "POST"), 219u);
  EXPECT_EQ(reqs[0].target, kBase);
  // Keys come out in byte order; the parent carries a description and no parent_id.
  EXPECT_EQ(reqs[0].body,
            R"({"category":"functional","description":"User registration, authentication, )"
            R"(organizations, teams, memberships, SSH keys, API tokens, roles","priority":"high",)"
            R"("requirement_id":"REQ-ACCT","status":"active","title":"Accounts"})");
  EXPECT_EQ(reqs[1].body,
            R"({"category":"functional","parent_id":"uuid-1","priority":"high",)"
            R"("requirement_id":"REQ-ACCT-001","status":"active",)"
            R"("title":"Users can register with email and password"})");
  // The last POST is the last row of the last domain, so the catalogue is sent in order.
  EXPECT_EQ(json::parse(reqs.back().body).at("requirement_id"), "REQ-AUTH-008");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t0k");

  // Again: every create is refused as taken and found by its id.
  forge.clear_requests();
  r = env.run(seed_args());
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, parent_lines(true) + done(0, 219));
  EXPECT_EQ(r.err, marks('s'));
  reqs = forge.requests();
  EXPECT_EQ(count(reqs, "POST"), 219u);
  // Each refused create is followed by one lookup by id, giving 219 POSTs and 219 GETs.
  EXPECT_EQ(count(reqs, "GET"), 219u);
  ASSERT_GE(reqs.size(), 3u);
  // reqs[0] is the refused POST of REQ-ACCT and reqs[1] is its lookup; reqs[2] is the first row's
  // POST.
  EXPECT_EQ(reqs[1].target, kBase + "/REQ-ACCT");
  // The rows name the parent found by the lookup.
  EXPECT_EQ(json::parse(reqs[2].body).at("parent_id"), "uuid-1");
  // Nothing was stored twice.
  EXPECT_EQ(store.records().size(), 219u);
}

TEST(RequirementSeed, ClearOnlyCountsWhatIsThere) {
  {
    SCOPED_TRACE("five requirements there");
    Store store;
    FakeForge& forge = store.forge();
    // Five records outside the catalogue: the listing counts them, and the seed still creates all
    // 219.
    for (int i = 1; i <= 5; ++i) store.add("OTHER-" + std::to_string(i));
    CliEnv env;
    env.write_config(forge.url(), "t0k", std::nullopt);
    const CliResult r = env.run(seed_args(true));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, parent_lines(false) + done(219, 0));
    EXPECT_EQ(r.err, warn("Clearing existing requirements...") +
                         warn("Found 5 existing requirements. Duplicates will be skipped.") +
                         marks('.'));
    EXPECT_EQ(store.records().size(), 224u);  // nothing deleted
    const auto reqs = forge.requests();
    // One GET of the listing comes first, then the 219 POSTs; --clear deleted nothing.
    ASSERT_EQ(reqs.size(), 220u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, kBase);
  }
  {
    SCOPED_TRACE("an empty repository");
    Store store;
    FakeForge& forge = store.forge();
    CliEnv env;
    env.write_config(forge.url(), "t0k", std::nullopt);
    const CliResult r = env.run(seed_args(true));
    EXPECT_EQ(r.status, 0) << r;
    // With nothing listed, the "Found" warning is left out.
    EXPECT_EQ(r.err, warn("Clearing existing requirements...") + marks('.'));
  }
  {
    SCOPED_TRACE("the listing fails");
    // A bare forge with only the listing route: the 500 ends the run before any create.
    FakeForge forge;
    forge.on("GET", kBase, Reply::text(500, "down"));
    CliEnv env;
    env.write_config(forge.url(), "t0k", std::nullopt);
    const CliResult r = env.run(seed_args(true));
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, warn("Clearing existing requirements...") + "Error: API error (500): down\n");
    EXPECT_EQ(forge.request_count(), 1u);
  }
}

TEST(RequirementSeed, AParentWithoutIdGivesRowsWithoutParent) {
  Store store;
  FakeForge& forge = store.forge();
  // REQ-SSH is still stored with an id, but the reply to its create lacks it. The client therefore
  // has no parent id to give REQ-SSH's rows.
  store.without_id_for("REQ-SSH");
  CliEnv env;
  env.write_config(forge.url(), "t0k", std::nullopt);
  const CliResult r = env.run(seed_args());
  EXPECT_EQ(r.status, 0) << r;
  const auto records = store.records();
  EXPECT_FALSE(records.at("REQ-SSH-001").contains("parent_id"));
  EXPECT_FALSE(records.at("REQ-SSH-008").contains("parent_id"));
  // Another domain's rows keep their parent.
  EXPECT_TRUE(records.at("REQ-PR-001").contains("parent_id"));
}

// A create the server made is counted as made whatever its reply; the rows of
// a parent whose id is thus unknown go without one.
TEST(RequirementSeed, AnUnreadableCreateReplyCountsAsCreated) {
  for (const UnreadableReply& unreadable : unreadable_replies()) {
    SCOPED_TRACE(unreadable.name);
    Store store;
    FakeForge& forge = store.forge();
    // One parent and one row get the unreadable reply; both are stored anyway.
    store.answer_create("REQ-SSH", unreadable.reply);
    store.answer_create("REQ-PR-001", unreadable.reply);
    CliEnv env;
    env.write_config(forge.url(), "t0k", std::nullopt);
    const CliResult r = env.run(seed_args());
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, parent_lines(false) + done(219, 0));
    std::string err = r.err;
    // Each of the two warnings is cut out once. What is left must be the marks alone, so a third
    // warning would also fail the check.
    for (int i = 0; i < 2; ++i) {
      const std::size_t at = err.find(unreadable.warning);
      ASSERT_NE(at, std::string::npos) << r.err;
      err.erase(at, unreadable.warning.size());
    }
    EXPECT_EQ(err, marks('.'));
    const auto records = store.records();
    EXPECT_EQ(records.size(), 219u);
    EXPECT_FALSE(records.at("REQ-SSH-001").contains("parent_id"));
    // Only the row REQ-PR-001 was answered badly. Its parent REQ-PR was read, so REQ-PR-002 still
    // has a parent.
    EXPECT_TRUE(records.at("REQ-PR-002").contains("parent_id"));
    // Exactly one request per requirement: an unreadable reply brings no lookup.
    EXPECT_EQ(forge.request_count(), 219u);
  }
}

// A warning in the middle of a domain's marks ends their line first; the
// marks go on, on the next line.
TEST(RequirementSeed, AWarningNeverSharesALineWithMarks) {
  for (const UnreadableReply& unreadable : unreadable_replies()) {
    SCOPED_TRACE(unreadable.name);
    Store store;
    FakeForge& forge = store.forge();
    // The third row of the first domain, REQ-ACCT.
    store.answer_create("REQ-ACCT-003", unreadable.reply);
    CliEnv env;
    env.write_config(forge.url(), "t0k", std::nullopt);
    const CliResult r = env.run(seed_args());
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, parent_lines(false) + done(219, 0));
    // REQ-ACCT's rows come first: two marks, then the warning, then the rest.
    std::string expected = marks('.');
    // Example: the first line of dots is split after "..", the warning follows on its own line,
    // and the remaining marks of that domain continue after it.
    expected.insert(2, "\n" + unreadable.warning);
    EXPECT_EQ(r.err, expected);
  }
}

// A refusal of one requirement id; every other create goes through.
Store::Fault refuse(const std::string& id, Reply reply) {
  // Copies id and reply, so the fault outlives the case it was built from.
  return [id, reply](const json& body) -> std::optional<Reply> {
    if (body.at("requirement_id") == id) return reply;
    return std::nullopt;
  };
}

TEST(RequirementSeed, OnlyARefusalOfSomethingThatIsThereCountsAsSkipped) {
  struct C {
    std::string name;
    std::string refused;  // the requirement id refused
    Reply reply;
    bool there;           // the refused requirement can be looked up
    std::string err;      // standard error from the first mark of REQ-ACCT on
    int status;
    std::size_t requests;
  };
  // REQ-ACCT-001 to 003 succeed before REQ-ACCT-004 is refused.
  const std::string three_marks = "...";
  // Request counts, traced case by case. A refused row without the words is the parent plus three
  // rows plus the refusal: 5. A refusal mentioning "already", or a 422, adds one lookup that 404s:
  // 6. A refused row that is there runs all 219 POSTs plus that one lookup: 220. A parent refused
  // with 503 is one request, and one refused as taken adds its lookup: 2.
  const std::vector<C> cases = {
      {"a refusal without the words stops the run at that row", "REQ-ACCT-004",
       Reply::text(500, "boom"), false,
       three_marks + "\nError creating REQ-ACCT-004: API error (500): boom\n" +
           "Error: API error (500): boom\n",
       1, 5},
      {"a refusal that says 'already' of a row that is not there stops the run", "REQ-ACCT-004",
       Reply::text(500, "transaction already aborted"), false,
       three_marks + "\nError creating REQ-ACCT-004: API error (500): transaction already aborted\n" +
           "Error: API error (500): transaction already aborted\n",
       1, 6},
      {"a 422 of a row that is not there stops the run", "REQ-ACCT-004",
       Reply::json(422, R"({"errors":{"priority":["is invalid"]}})"), false,
       three_marks + "\nError creating REQ-ACCT-004: API error (422): " +
           R"({"errors":{"priority":["is invalid"]}})" + "\nError: API error (422): " +
           R"({"errors":{"priority":["is invalid"]}})" + "\n",
       1, 6},
      {"a refusal saying 'unique' of a row that is there is skipped", "REQ-ACCT-004",
       Reply::text(409, "unique constraint"), true, "", 0, 220},
      {"a parent refused without the words stops the run without the row line", "REQ-ACCT",
       Reply::text(503, "busy"), false, "Error: API error (503): busy\n", 1, 1},
      {"a parent refused as taken but not found stops the run with the refusal", "REQ-ACCT",
       Reply::text(422, "taken"), false, "Error: API error (422): taken\n", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    FakeForge& forge = store.forge();
    // Stored with an "old-" id so the lookup finds it. The fault still answers the create, so the
    // store's own duplicate check is never reached.
    if (c.there) store.add(c.refused);
    store.set_fault(refuse(c.refused, c.reply));
    CliEnv env;
    env.write_config(forge.url(), "t0k", std::nullopt);
    const CliResult r = env.run(seed_args());
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(forge.request_count(), c.requests);
    if (c.status == 0) {
      std::string expected = marks('.');
      // Index 3 is REQ-ACCT-004's mark, the fourth on the first line.
      expected[3] = 's';
      EXPECT_EQ(r.err, expected);
      EXPECT_EQ(r.out, parent_lines(false) + done(218, 1));
    } else {
      EXPECT_EQ(r.err, c.err);
      const std::string parent_line = ok("Created parent: REQ-ACCT \u2014 Accounts");
      // A refused parent prints nothing to standard output; a refused row leaves only its parent's
      // line.
      EXPECT_EQ(r.out, c.refused == "REQ-ACCT" ? "" : parent_line);
    }
  }
}

// Both are refused before any request, so neither case sets a route.
TEST(RequirementSeed, NeedsALoginAndARepositoryFirst) {
  const std::vector<Case> cases = {
      {.name = "not logged in", .args = seed_args(), .err = kNotLoggedIn, .status = 1,
       .logged_in = false},
      {.name = "no repository anywhere", .args = {"requirement", "seed"}, .err = kNoRepository,
       .status = 1},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace quarn
