// The built-in requirement catalogue that `requirement seed` writes into a
// repository: sixteen domains, each a parent requirement, and their rows.
// Within a domain the rows that are neither critical nor low are "high" for
// the first ones in id order and "medium" for the rest.
#include <array>
#include <cstddef>
#include <string_view>

#include "commands/requirement.hpp"

namespace quarn::commands::requirement {
namespace {

// Aggregate initializers fill the members in declaration order (requirement_id, category, title,
// priority), so the second string of a row is its category and the last is its priority. These 26
// rows run high from 001 to 012. Then come security rows: 013, 014, 015 and 017 are critical, and
// 016 and 018 are high. Row 019 is the domain's only low, and 020 to 026 are medium. Any edit here
// has to change the REQ-ACCT entry of 26, 4, 14, 7, 1 in kCounts.
constexpr RequirementDef kAcctRows[] = {
    {"REQ-ACCT-001", "functional", "Users can register with email and password", "high"},
    {"REQ-ACCT-002", "functional", "Users can log in with email and password", "high"},
    {"REQ-ACCT-003", "functional", "Users can log in via Google OAuth", "high"},
    {"REQ-ACCT-004", "functional", "Users can log in via magic link", "high"},
    {"REQ-ACCT-005", "functional", "Users can update their profile (email, username, password)", "high"},
    {"REQ-ACCT-006", "functional", "Users can create organizations", "high"},
    {"REQ-ACCT-007", "functional", "Organizations can have multiple members with roles (owner, admin, member)", "high"},
    {"REQ-ACCT-008", "functional", "Organization owners can add and remove members", "high"},
    {"REQ-ACCT-009", "functional", "Users can manage SSH keys (add, list, delete)", "high"},
    {"REQ-ACCT-010", "functional", "Users can create and revoke personal access tokens", "high"},
    {"REQ-ACCT-011", "functional", "Admins can list, search, enable, and disable users", "high"},
    {"REQ-ACCT-012", "functional", "Admins can grant and revoke site admin status", "high"},
    {"REQ-ACCT-013", "security", "Passwords are hashed (not stored in plaintext)", "critical"},
    {"REQ-ACCT-014", "security", "Session tokens have configurable expiration", "critical"},
    {"REQ-ACCT-015", "security", "Personal access tokens are scoped to specific permissions", "critical"},
    {"REQ-ACCT-016", "security", "Sudo mode requires re-authentication within 20-minute window", "high"},
    {"REQ-ACCT-017", "security", "Disabling a user revokes all active sessions", "critical"},
    {"REQ-ACCT-018", "security", "SSH key fingerprints are unique per user", "high"},
    {"REQ-ACCT-019", "usability", "SSH key last-used timestamp is tracked and displayed", "low"},
    {"REQ-ACCT-020", "integration", "SSH keys API supports list, add, and delete operations", "medium"},
    {"REQ-ACCT-021", "integration", "PAT authentication works for API and git HTTPS access", "medium"},
    {"REQ-ACCT-022", "functional", "Teams can be created within organizations", "medium"},
    {"REQ-ACCT-023", "functional", "Team members can be added and removed", "medium"},
    {"REQ-ACCT-024", "functional", "Teams can be granted repository access with a permission level", "medium"},
    {"REQ-ACCT-025", "integration", "Team API supports CRUD operations", "medium"},
    {"REQ-ACCT-026", "integration", "Git clone/push over HTTPS authenticates via personal access token", "medium"},
};

// 21 rows: high 001 to 010, medium 011 to 014, 017 and 019 to 021, critical 015 and 016, and low
// 018, which gives 2, 10, 8, 1 in kCounts. ids_follow_positions demands that the row at index i
// carry the number i + 1, so inserting a row in the middle means rewriting every id after it.
constexpr RequirementDef kGitRows[] = {
    {"REQ-GIT-001", "functional", "Users can create repositories (public or private)", "high"},
    {"REQ-GIT-002", "functional", "Repositories are initialized as bare git repos on disk", "high"},
    {"REQ-GIT-003", "functional", "Users can list repositories (all, by org, with search and pagination)", "high"},
    {"REQ-GIT-004", "functional", "Users can update repository name, description, and visibility", "high"},
    {"REQ-GIT-005", "functional", "Default branch is auto-detected on first push", "high"},
    {"REQ-GIT-006", "functional", "Repositories can be archived and soft-deleted", "high"},
    {"REQ-GIT-007", "functional", "Users can fork repositories", "high"},
    {"REQ-GIT-008", "functional", "Users can browse repository file tree", "high"},
    {"REQ-GIT-009", "functional", "Users can view file contents (blobs)", "high"},
    {"REQ-GIT-010", "functional", "Users can view commit history with pagination", "high"},
    {"REQ-GIT-011", "functional", "Users can view commit details with diffs", "medium"},
    {"REQ-GIT-012", "functional", "Users can list, create, and delete branches", "medium"},
    {"REQ-GIT-013", "functional", "Users can list and create tags", "medium"},
    {"REQ-GIT-014", "functional", "Diff computation shows files changed, insertions, and deletions", "medium"},
    {"REQ-GIT-015", "security", "Repository paths are never exposed to the web layer", "critical"},
    {"REQ-GIT-016", "security", "Private repositories are only visible to members", "critical"},
    {"REQ-GIT-017", "reliability", "Git operations use NIF (libgit2), never shell out to git CLI", "medium"},
    {"REQ-GIT-018", "integration", "Git operations are traced via OpenTelemetry", "low"},
    {"REQ-GIT-019", "integration", "Repository API supports create and get operations", "medium"},
    {"REQ-GIT-020", "integration", "Branch API supports list, create, and delete operations", "medium"},
    {"REQ-GIT-021", "integration", "Commit API supports list (paginated, by branch) and get operations", "medium"},
};

// Eight rows with one critical (004), high at 001 to 003, 005 and 006, and medium at 007 and 008.
// There is no low row, so kCounts records 8, 1, 5, 2, 0.
constexpr RequirementDef kSshRows[] = {
    {"REQ-SSH-001", "functional", "SSH daemon accepts git push and pull operations", "high"},
    {"REQ-SSH-002", "functional", "SSH authenticates users by public key fingerprint", "high"},
    {"REQ-SSH-003", "functional", "Push operations update repository refs", "high"},
    {"REQ-SSH-004", "security", "Only authorized users can push to repositories", "critical"},
    {"REQ-SSH-005", "reliability", "Channel closes only after both git process exit and client EOF", "high"},
    {"REQ-SSH-006", "reliability", "Safety timeout (10s) handles missing client EOF", "high"},
    {"REQ-SSH-007", "reliability", "Port exit_status is handled without duplicate processing", "medium"},
    {"REQ-SSH-008", "integration", "SSH daemon runs on port 22, system SSH on port 2200", "medium"},
};

// Twenty rows: high 001 to 010, critical only at 013, low only at 020, and the other eight medium.
// Titles may contain commas and parentheses because each is one string_view; words_known only
// rejects an empty title.
constexpr RequirementDef kPrRows[] = {
    {"REQ-PR-001", "functional", "Users can create pull requests between branches", "high"},
    {"REQ-PR-002", "functional", "PRs have title, body, and state (open/closed/merged)", "high"},
    {"REQ-PR-003", "functional", "PRs can be listed with state filtering", "high"},
    {"REQ-PR-004", "functional", "PR title and body can be updated", "high"},
    {"REQ-PR-005", "functional", "PRs can be closed and reopened", "high"},
    {"REQ-PR-006", "functional", "PRs support three merge strategies: merge commit, squash, rebase", "high"},
    {"REQ-PR-007", "functional", "Mergeable status is computed and displayed", "high"},
    {"REQ-PR-008", "functional", "Reviewers can submit reviews (approved, changes_requested, commented)", "high"},
    {"REQ-PR-009", "functional", "Reviewers can leave inline comments on specific lines", "high"},
    {"REQ-PR-010", "functional", "Inline comments can be resolved", "high"},
    {"REQ-PR-011", "functional", "Inline comments survive rebases via content-addressed anchoring", "medium"},
    {"REQ-PR-012", "functional", "Merge queue supports priority ordering and batch mode", "medium"},
    {"REQ-PR-013", "security", "Branch protection rules are enforced before merge", "critical"},
    {"REQ-PR-014", "reliability", "Concurrent merge attempts are prevented via advisory locks", "medium"},
    {"REQ-PR-015", "reliability", "Head SHA is updated after each push to the head branch", "medium"},
    {"REQ-PR-016", "integration", "PR API supports list, get, create, update, and merge operations", "medium"},
    {"REQ-PR-017", "integration", "Review API supports list and submit operations", "medium"},
    {"REQ-PR-018", "integration", "PR events are emitted (opened, merged, closed, review submitted)", "medium"},
    {"REQ-PR-019", "usability", "PR diff view shows syntax-highlighted file diffs", "medium"},
    {"REQ-PR-020", "usability", "PR stack view shows related PRs", "low"},
};

// 25 rows, of which 12 are medium (011, 012, 015 to 024), the largest medium count of any domain
// but one. There are also 10 high rows, the two critical rows 013 and 014, and low 025.
constexpr RequirementDef kCiRows[] = {
    {"REQ-CI-001", "functional", "Pipelines are defined via .quarn.yml in the repository", "high"},
    {"REQ-CI-002", "functional", "Pipelines can be created, updated, enabled, and disabled", "high"},
    {"REQ-CI-003", "functional", "Pipeline runs are triggered automatically on push", "high"},
    {"REQ-CI-004", "functional", "Runs progress through states: queued, running, passed, failed, cancelled", "high"},
    {"REQ-CI-005", "functional", "Runs can be cancelled with job cleanup", "high"},
    {"REQ-CI-006", "functional", "Jobs are created from pipeline step definitions", "high"},
    {"REQ-CI-007", "functional", "Job status and exit codes are tracked", "high"},
    {"REQ-CI-008", "functional", "Build logs are streamed in real-time via PubSub", "high"},
    {"REQ-CI-009", "functional", "Build artifacts can be stored, retrieved, and deleted", "high"},
    {"REQ-CI-010", "functional", "Artifact storage is tracked against per-repo size limits", "high"},
    {"REQ-CI-011", "functional", "Test results are parsed from JUnit XML format", "medium"},
    {"REQ-CI-012", "functional", "CI parses JUnit XML requirement annotations and forwards them for linking", "medium"},
    {"REQ-CI-013", "security", "CI secrets are encrypted at rest with AES-256-GCM", "critical"},
    {"REQ-CI-014", "security", "Secrets are masked in build log output", "critical"},
    {"REQ-CI-015", "security", "Clone tokens provide temporary git HTTP access during CI runs", "medium"},
    {"REQ-CI-016", "reliability", "Workers are supervised by OTP and recover after crashes", "medium"},
    {"REQ-CI-017", "reliability", "Stateful workers persist build artifacts between runs", "medium"},
    {"REQ-CI-018", "reliability", "Health monitor tracks disk usage and evicts stale workspaces", "medium"},
    {"REQ-CI-019", "reliability", "Log archiver compresses and retains build logs", "medium"},
    {"REQ-CI-020", "performance", "Log streaming delivers lines within 100ms of generation", "medium"},
    {"REQ-CI-021", "integration", "Pipeline run API supports list and get operations", "medium"},
    {"REQ-CI-022", "integration", "CI events are emitted (triggered, started, completed, job started/completed)", "medium"},
    {"REQ-CI-023", "integration", "Pipeline hooks execute on CI start and complete", "medium"},
    {"REQ-CI-024", "usability", "CI dashboard shows live build output with streaming", "medium"},
    {"REQ-CI-025", "usability", "Pipeline settings include YAML editor", "low"},
};

// 22 rows, of which only 001 to 003 are high. Rows 004 to 021 are all medium, which is where the
// 18 in kCounts comes from, and 022 is low.
constexpr RequirementDef kIssRows[] = {
    {"REQ-ISS-001", "functional", "Users can create issues with auto-incrementing numbers", "high"},
    {"REQ-ISS-002", "functional", "Issues have title, body, and state (open/closed)", "high"},
    {"REQ-ISS-003", "functional", "Issues can be listed with state filtering", "high"},
    {"REQ-ISS-004", "functional", "Issue title and body can be updated", "medium"},
    {"REQ-ISS-005", "functional", "Issues can be closed and reopened", "medium"},
    {"REQ-ISS-006", "functional", "Users can add, update, and delete comments on issues", "medium"},
    {"REQ-ISS-007", "functional", "Labels can be created, updated, deleted, and assigned to issues", "medium"},
    {"REQ-ISS-008", "functional", "Issues can have assignees (add, remove)", "medium"},
    {"REQ-ISS-009", "functional", "Milestones can be created and managed (open/closed)", "medium"},
    {"REQ-ISS-010", "functional", "Milestones track progress as percentage complete", "medium"},
    {"REQ-ISS-011", "functional", "Issues can be assigned to milestones", "medium"},
    {"REQ-ISS-012", "functional", "Kanban board with configurable columns", "medium"},
    {"REQ-ISS-013", "functional", "Default board columns initialize automatically (Backlog, Todo, In Progress, Review, Done)", "medium"},
    {"REQ-ISS-014", "functional", "Issues can be moved between board columns with drag-drop", "medium"},
    {"REQ-ISS-015", "functional", "Moving an issue to a closed column auto-closes it", "medium"},
    {"REQ-ISS-016", "integration", "Issue API supports list, get, create, and update operations", "medium"},
    {"REQ-ISS-017", "integration", "Issue comment API supports list, create, and delete", "medium"},
    {"REQ-ISS-018", "integration", "Label API supports list and create", "medium"},
    {"REQ-ISS-019", "integration", "Milestone API supports list and create", "medium"},
    {"REQ-ISS-020", "integration", "Assignee API supports add and remove", "medium"},
    {"REQ-ISS-021", "integration", "Issue events are emitted (opened, closed)", "medium"},
    {"REQ-ISS-022", "usability", "Kanban board supports drag-and-drop via SortableJS", "low"},
};

// All seven rows are medium, so this domain adds nothing to the critical, high or low totals
// checked at the bottom.
constexpr RequirementDef kNotifRows[] = {
    {"REQ-NOTIF-001", "functional", "Notifications are created for relevant events", "medium"},
    {"REQ-NOTIF-002", "functional", "Users can list notifications (filtered by read status)", "medium"},
    {"REQ-NOTIF-003", "functional", "Users can mark notifications as read (single or all)", "medium"},
    {"REQ-NOTIF-004", "functional", "Unread notification count is available", "medium"},
    {"REQ-NOTIF-005", "functional", "Users can configure notification preferences per event type", "medium"},
    {"REQ-NOTIF-006", "functional", "Notifications respect user preferences (suppressed if disabled)", "medium"},
    {"REQ-NOTIF-007", "usability", "Notifications are delivered in real-time via PubSub/LiveView", "medium"},
};

// Nine rows: high 001 to 003, medium 004 to 008, low 009. Row 006 is one of the catalogue's two
// performance rows counted by the rows_with assert.
constexpr RequirementDef kFlagRows[] = {
    {"REQ-FLAG-001", "functional", "Flags are registered with defaults in source code", "high"},
    {"REQ-FLAG-002", "functional", "Flag states: on, off, staff, beta", "high"},
    {"REQ-FLAG-003", "functional", "Admins can override flags via database", "high"},
    {"REQ-FLAG-004", "functional", "Flags support percentage-based rollouts", "medium"},
    {"REQ-FLAG-005", "functional", "Flags support scope-based overrides (user, org, repo)", "medium"},
    {"REQ-FLAG-006", "performance", "Flag lookups use ETS cache, not database queries", "medium"},
    {"REQ-FLAG-007", "reliability", "Cache refreshes on flag changes via PubSub", "medium"},
    {"REQ-FLAG-008", "security", "Staff-only flags require admin status", "medium"},
    {"REQ-FLAG-009", "usability", "Admin UI allows flag configuration", "low"},
};

// Seven rows, high 001 to 003 then medium 004 to 007, with no critical or low row.
constexpr RequirementDef kEvtRows[] = {
    {"REQ-EVT-001", "functional", "Events are emitted for all significant actions", "high"},
    {"REQ-EVT-002", "functional", "Events are persisted to the database", "high"},
    {"REQ-EVT-003", "functional", "Events are broadcast via PubSub (global, org, repo scoped)", "high"},
    {"REQ-EVT-004", "functional", "Events can be listed with filtering (type, org, repo, since)", "medium"},
    {"REQ-EVT-005", "functional", "Events track the actor who triggered them", "medium"},
    {"REQ-EVT-006", "reliability", "Event payloads are JSON-serialized for durability", "medium"},
    {"REQ-EVT-007", "integration", "Events implement a common Event behaviour", "medium"},
};

// Ten rows, with critical 007 and 008 placed between medium rows, so priority does not fall
// steadily in id order. High 001 to 004 still come before every medium row.
constexpr RequirementDef kPlugRows[] = {
    {"REQ-PLUG-001", "functional", "Plugins can be created with metadata (name, slug, version)", "high"},
    {"REQ-PLUG-002", "functional", "Plugins can be enabled and disabled", "high"},
    {"REQ-PLUG-003", "functional", "Plugins register for hook points (pre_push, post_push, pre_merge, post_merge, on_ci_start, on_ci_complete, secrets_resolution)", "high"},
    {"REQ-PLUG-004", "functional", "Hooks execute at registered points and collect results", "high"},
    {"REQ-PLUG-005", "functional", "Pre-push hook failures block the push", "medium"},
    {"REQ-PLUG-006", "functional", "Plugin execution history is recorded", "medium"},
    {"REQ-PLUG-007", "security", "Plugin config is encrypted at rest (AES-256-GCM)", "critical"},
    {"REQ-PLUG-008", "security", "Secret grants control which env vars plugins can access", "critical"},
    {"REQ-PLUG-009", "reliability", "Plugin crashes are caught and logged without affecting the host", "medium"},
    {"REQ-PLUG-010", "integration", "Plugins are filterable by org, enabled status, hook point, and capability", "medium"},
};

// No high or critical rows: medium 001 to 004 and 008 to 010, low 005 to 007 and 011. This domain
// has the most low rows, 4 of the catalogue's 13.
constexpr RequirementDef kMktRows[] = {
    {"REQ-MKT-001", "functional", "Users can create marketplace listings", "medium"},
    {"REQ-MKT-002", "functional", "Listings can be published and unpublished", "medium"},
    {"REQ-MKT-003", "functional", "Listings are searchable by name/description (case-insensitive)", "medium"},
    {"REQ-MKT-004", "functional", "Listings are filterable by category (reviewer, fixer, triage, security, documentation, custom)", "medium"},
    {"REQ-MKT-005", "functional", "Listings are sortable by downloads, stars, or newest", "low"},
    {"REQ-MKT-006", "functional", "Users can star listings", "low"},
    {"REQ-MKT-007", "functional", "Download counts are tracked", "low"},
    {"REQ-MKT-008", "functional", "Listings can be installed to repositories", "medium"},
    {"REQ-MKT-009", "functional", "Installations can be listed per repository", "medium"},
    {"REQ-MKT-010", "functional", "Listings can be uninstalled from repositories", "medium"},
    {"REQ-MKT-011", "reliability", "Star count cannot go below zero", "low"},
};

// Seven rows, medium 001 to 005 and low 006 and 007.
constexpr RequirementDef kMetricsRows[] = {
    {"REQ-METRICS-001", "functional", "Deployment frequency is calculated (count and per-day rate)", "medium"},
    {"REQ-METRICS-002", "functional", "Lead time for changes is calculated (median/mean hours)", "medium"},
    {"REQ-METRICS-003", "functional", "Mean time to recovery (MTTR) is calculated", "medium"},
    {"REQ-METRICS-004", "functional", "Change failure rate is calculated as a percentage", "medium"},
    {"REQ-METRICS-005", "functional", "DORA summary classifies each metric (Elite, High, Medium, Low)", "medium"},
    {"REQ-METRICS-006", "functional", "Metrics snapshots are saved with period tracking", "low"},
    {"REQ-METRICS-007", "usability", "DORA metrics dashboard visualizes all four metrics", "low"},
};

// Ten rows split evenly, high 001 to 005 and medium 006 to 010.
constexpr RequirementDef kReqRows[] = {
    {"REQ-REQ-001", "functional", "Requirements can be created with ID, title, description, category, priority, status", "high"},
    {"REQ-REQ-002", "functional", "Requirements support hierarchical parent-child relationships", "high"},
    {"REQ-REQ-003", "functional", "Requirements can be listed with status and category filtering", "high"},
    {"REQ-REQ-004", "functional", "Tests can be linked and unlinked from requirements", "high"},
    {"REQ-REQ-005", "functional", "Traceability matrix shows requirements mapped to test results", "high"},
    {"REQ-REQ-006", "functional", "Coverage status is computed (covered, partial, uncovered, no_tests)", "medium"},
    {"REQ-REQ-007", "integration", "Requirement links are created from JUnit XML property annotations parsed by CI", "medium"},
    {"REQ-REQ-008", "integration", "Requirements API supports CRUD and matrix operations", "medium"},
    {"REQ-REQ-009", "usability", "Requirements LiveView shows index, detail, and matrix views", "medium"},
    {"REQ-REQ-010", "security", "Requirements are gated behind feature flag with repo scope", "medium"},
};

// The smallest domain: three rows, one high and then two medium.
constexpr RequirementDef kSitesRows[] = {
    {"REQ-SITES-001", "functional", "Static content can be served from repository branches", "high"},
    {"REQ-SITES-002", "functional", "Site settings are configurable per repository", "medium"},
    {"REQ-SITES-003", "security", "Published sites respect repository visibility", "medium"},
};

// Nine rows: high 001 to 003, medium 004 to 006 and 008, critical 007, low 009.
constexpr RequirementDef kDeployRows[] = {
    {"REQ-DEPLOY-001", "functional", "Deployment environments can be created per repository", "high"},
    {"REQ-DEPLOY-002", "functional", "Deployments track commit SHA, deployer, and status", "high"},
    {"REQ-DEPLOY-003", "functional", "Deployment status progresses: started, active, inactive, failed", "high"},
    {"REQ-DEPLOY-004", "functional", "Previous active deployment is auto-deactivated on new deployment", "medium"},
    {"REQ-DEPLOY-005", "functional", "Active deployment per environment is retrievable", "medium"},
    {"REQ-DEPLOY-006", "functional", "Deployment status summary shows all environments with active deployments", "medium"},
    {"REQ-DEPLOY-007", "security", "Only users with write or admin access can create deployments", "critical"},
    {"REQ-DEPLOY-008", "integration", "Deployment events are emitted (DeploymentStarted)", "medium"},
    {"REQ-DEPLOY-009", "usability", "Deployment history and status are viewable in the UI", "low"},
};

// Every row here must have the security category, which authorization_is_security enforces on top
// of the general checks. Rows 001 to 003, 007 and 008 are critical and 004 to 006 are high, so no
// medium row appears.
constexpr RequirementDef kAuthRows[] = {
    {"REQ-AUTH-001", "security", "Repository actions require authorization (read, write, admin, delete)", "critical"},
    {"REQ-AUTH-002", "security", "Organization settings require owner or admin role", "critical"},
    {"REQ-AUTH-003", "security", "Permission hierarchy: read < write < admin < delete", "critical"},
    {"REQ-AUTH-004", "security", "Public repositories allow unauthenticated read access", "high"},
    {"REQ-AUTH-005", "security", "Effective permission is the highest of org membership and team grants", "high"},
    {"REQ-AUTH-006", "security", "Organization admins cannot delete repositories (owner only)", "high"},
    {"REQ-AUTH-007", "security", "All API endpoints verify authentication and authorization", "critical"},
    {"REQ-AUTH-008", "security", "All LiveView pages verify authentication via on_mount", "critical"},
};

// Passing a row array where a span is expected binds the span to the whole array, so each domain
// takes its row count from its table's length and nothing here needs a size. The order of this
// array is the catalogue order that all_domains returns. It must also match kCounts entry by
// entry, because domains_as_counted compares the two arrays by index.
constexpr DomainDef kDomains[] = {
    {"REQ-ACCT", "Accounts",
     "User registration, authentication, organizations, teams, memberships, SSH keys, API tokens, roles",
     kAcctRows},
    {"REQ-GIT", "Git & Repositories",
     "Repository CRUD, branches, tags, commits, file browsing, forks, visibility, archival",
     kGitRows},
    {"REQ-SSH", "SSH Transport",
     "SSH daemon, key authentication, git push/pull protocol, channel lifecycle",
     kSshRows},
    {"REQ-PR", "Pull Requests & Code Review",
     "PR lifecycle, merge strategies, reviews, inline comments, anchor engine, merge queue",
     kPrRows},
    {"REQ-CI", "Continuous Integration",
     "Pipelines, jobs, runs, logs, artifacts, secrets, YAML parsing, workers, scheduler, health",
     kCiRows},
    {"REQ-ISS", "Issues & Tracking",
     "Issues, labels, milestones, comments, assignees, kanban board",
     kIssRows},
    {"REQ-NOTIF", "Notifications",
     "In-app notifications, preferences, real-time delivery, PubSub",
     kNotifRows},
    {"REQ-FLAG", "Feature Flags",
     "Flag registry, states, percentage rollouts, scope overrides, ETS cache",
     kFlagRows},
    {"REQ-EVT", "Event Bus",
     "Event emission, PubSub broadcast, DB persistence, filtering",
     kEvtRows},
    {"REQ-PLUG", "Plugins",
     "Plugin lifecycle, hook points, config validation, encrypted config, secret grants",
     kPlugRows},
    {"REQ-MKT", "Marketplace",
     "Listings, publishing, search, categories, stars, downloads, installations",
     kMktRows},
    {"REQ-METRICS", "Analytics & DORA",
     "Deployment frequency, lead time, MTTR, change failure rate, classification",
     kMetricsRows},
    {"REQ-REQ", "Requirements Traceability",
     "Requirements CRUD, test linking, traceability matrix, coverage status",
     kReqRows},
    {"REQ-SITES", "Published Sites",
     "Static content serving from repositories",
     kSitesRows},
    {"REQ-DEPLOY", "Deployments",
     "Environments, deployment lifecycle, active deployment tracking",
     kDeployRows},
    {"REQ-AUTH", "Authorization",
     "Permission model, role hierarchy, action authorization, team permissions",
     kAuthRows},
};

// ---- Compile-time checks of the table --------------------------------------------

constexpr std::size_t row_count() {
  // Sums the span length of every domain: 26 + 21 + 8 + ... + 8 reaches the 203 asserted below.
  std::size_t n = 0;
  for (const DomainDef& d : kDomains) n += d.rows.size();
  return n;
}

// An empty category or priority matches any row. So rows_with("security", "") counts every
// security row whatever its priority, rows_with("", "low") counts every low row, and two non-empty
// arguments count only rows that match both.
constexpr std::size_t rows_with(std::string_view category, std::string_view priority) {
  std::size_t n = 0;
  for (const DomainDef& d : kDomains) {
    for (const RequirementDef& r : d.rows) {
      if ((category.empty() || r.category == category) &&
          (priority.empty() || r.priority == priority)) {
        ++n;
      }
    }
  }
  return n;
}

// Each row's id is its domain's prefix, "-" and its position as three digits.
constexpr bool ids_follow_positions() {
  for (const DomainDef& d : kDomains) {
    // Every prefix must begin with "REQ-", whatever follows it.
    if (d.prefix.substr(0, 4) != "REQ-") return false;
    for (std::size_t i = 0; i < d.rows.size(); ++i) {
      const std::string_view id = d.rows[i].requirement_id;
      const std::size_t n = i + 1;
      // Builds the expected three digits for position n = i + 1: for i = 25, n = 26 gives '0',
      // '2', '6', so the id must end in "026". n / 100 stays one digit only while n is below 1000.
      const char digits[] = {static_cast<char>('0' + n / 100), static_cast<char>('0' + n / 10 % 10),
                             static_cast<char>('0' + n % 10)};
      // The id length must be the prefix length plus four (the dash and three digits), which rules
      // out any suffix after the number. For example, REQ-SSH-008 has 7 + 4 = 11 characters.
      if (id.size() != d.prefix.size() + 4 || id.substr(0, d.prefix.size()) != d.prefix ||
          id[d.prefix.size()] != '-' || id.substr(d.prefix.size() + 1) != std::string_view(digits, 3)) {
        return false;
      }
    }
  }
  return true;
}

// No id stands twice, prefixes included.
constexpr bool ids_unique() {
  // Sized for exactly the 16 prefixes plus the 203 rows asserted below. A longer catalogue would
  // index past the end, which fails constant evaluation and stops the build, so this bound has to
  // be raised together with those asserts.
  std::array<std::string_view, 16 + 203> ids{};
  std::size_t n = 0;
  for (const DomainDef& d : kDomains) {
    ids[n++] = d.prefix;
    for (const RequirementDef& r : d.rows) ids[n++] = r.requirement_id;
  }
  // Compares every pair, about 24,000 comparisons for 219 ids. The cost is paid only at compile
  // time.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (ids[i] == ids[j]) return false;
    }
  }
  return true;
}

constexpr bool words_known() {
  // The six accepted categories. A row whose category is spelled differently, including a
  // difference in case, fails the check.
  constexpr std::string_view categories[] = {"functional",  "security",  "integration",
                                             "reliability", "usability", "performance"};
  constexpr std::string_view priorities[] = {"critical", "high", "medium", "low"};
  for (const DomainDef& d : kDomains) {
    for (const RequirementDef& r : d.rows) {
      bool category = false;
      bool priority = false;
      for (std::string_view c : categories) category = category || r.category == c;
      for (std::string_view p : priorities) priority = priority || r.priority == p;
      // A row fails on an unknown category, an unknown priority or an empty title. The id is left
      // to ids_follow_positions and ids_unique.
      if (!category || !priority || r.title.empty()) return false;
    }
  }
  return true;
}

// Rows per domain and their priorities: critical, high, medium, low.
struct DomainCounts {
  // Compared against the domain's prefix to catch kCounts and kDomains falling out of step.
  std::string_view prefix;
  // Every row has one of the four priorities words_known accepts, so the four counts add up to
  // rows. domains_as_counted still compares each count separately.
  std::size_t rows, critical, high, medium, low;
};
// One entry per domain in kDomains order; for example REQ-SSH has 8 rows: 1 critical, 5 high, 2
// medium and 0 low. Editing a table means updating its entry here and the totals asserted at the
// end.
constexpr DomainCounts kCounts[] = {
    {"REQ-ACCT", 26, 4, 14, 7, 1},  {"REQ-GIT", 21, 2, 10, 8, 1},   {"REQ-SSH", 8, 1, 5, 2, 0},
    {"REQ-PR", 20, 1, 10, 8, 1},    {"REQ-CI", 25, 2, 10, 12, 1},   {"REQ-ISS", 22, 0, 3, 18, 1},
    {"REQ-NOTIF", 7, 0, 0, 7, 0},   {"REQ-FLAG", 9, 0, 3, 5, 1},    {"REQ-EVT", 7, 0, 3, 4, 0},
    {"REQ-PLUG", 10, 2, 4, 4, 0},   {"REQ-MKT", 11, 0, 0, 7, 4},    {"REQ-METRICS", 7, 0, 0, 5, 2},
    {"REQ-REQ", 10, 0, 5, 5, 0},    {"REQ-SITES", 3, 0, 1, 2, 0},   {"REQ-DEPLOY", 9, 1, 3, 4, 1},
    {"REQ-AUTH", 8, 5, 3, 0, 0},
};

constexpr bool domains_as_counted() {
  // A length mismatch fails before any indexing, so the loop below can index both arrays with the
  // same i.
  if (std::size(kCounts) != std::size(kDomains)) return false;
  for (std::size_t i = 0; i < std::size(kDomains); ++i) {
    const DomainDef& d = kDomains[i];
    const DomainCounts& c = kCounts[i];
    std::size_t critical = 0, high = 0, medium = 0, low = 0;
    for (const RequirementDef& r : d.rows) {
      // Each comparison yields a bool that adds as 0 or 1, so for a row with a known priority
      // exactly one of the four counters grows.
      critical += r.priority == "critical";
      high += r.priority == "high";
      medium += r.priority == "medium";
      low += r.priority == "low";
    }
    // The prefix comparison catches a reordering of either array, even when neighbouring domains
    // happen to have the same counts.
    if (d.prefix != c.prefix || d.rows.size() != c.rows || critical != c.critical ||
        high != c.high || medium != c.medium || low != c.low) {
      return false;
    }
  }
  return true;
}

constexpr bool authorization_is_security() {
  // Walks kAuthRows itself rather than going through kDomains, so the rule holds for this table
  // whatever its position in the catalogue.
  for (const RequirementDef& r : kAuthRows) {
    if (r.category != "security") return false;
  }
  return true;
}

// These asserts run the checks above whenever the file compiles. A table edit that breaks an id, a
// category or priority word, a count or a total stops the build before any seeding can use it.
static_assert(std::size(kDomains) == 16);
static_assert(row_count() == 203);
static_assert(domains_as_counted());
static_assert(ids_follow_positions());
static_assert(ids_unique());
static_assert(words_known());
static_assert(authorization_is_security());
// Category totals: 123 + 27 + 26 + 14 + 11 + 2 = 203. Together with words_known, this means every
// row falls in exactly one of the six categories.
static_assert(rows_with("functional", "") == 123 && rows_with("security", "") == 27 &&
              rows_with("integration", "") == 26 && rows_with("reliability", "") == 14 &&
              rows_with("usability", "") == 11 && rows_with("performance", "") == 2);
// Priority totals: 98 + 74 + 18 + 13 = 203. Each total is a column sum of kCounts; for example
// critical is 4 + 2 + 1 + 1 + 2 + 2 + 1 + 5 = 18.
static_assert(rows_with("", "medium") == 98 && rows_with("", "high") == 74 &&
              rows_with("", "critical") == 18 && rows_with("", "low") == 13);

}  // namespace

// Copies the sixteen DomainDef values into a new vector on each call. The spans and string_views
// inside still refer to this file's static tables and string literals, which last for the whole
// program, so the returned entries stay valid for as long as the caller keeps them.
std::vector<DomainDef> all_domains() { return {std::begin(kDomains), std::end(kDomains)}; }

}  // namespace quarn::commands::requirement
