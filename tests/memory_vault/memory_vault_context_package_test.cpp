/*
 * Checks how a request is turned into a package of vault notes and receipts for an agent or the
 * operator. The access mode decides which notes may be considered, and the search terms then score
 * and order them. With no terms the newest notes are used instead. The tests share one small
 * snapshot whose notes each match in a different way, so every expected order can be worked out by
 * hand.
 */
#include "memory_vault/memory_context_package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_vault/memory_note_parsing.h"
#include "workspace/receipt_matching.h"

namespace orvel {
namespace {

using PackageTexts = std::vector<std::string>;

// The update time is set after parsing, because parsing takes no time argument and the order of
// recent notes depends on it.
MemoryNote vault_context_note(std::string relative, std::string content, std::string updated_at) {
    auto note = parse_memory_note("/v/" + relative, relative, content, "vault");
    note.updated_at = std::move(updated_at);
    return note;
}

// The four notes have different days, which gives the order team, api/notes, misc, deploy from
// newest to oldest. It differs from the order in the list, so a missing sort would be noticed.
WorkspaceSnapshot vault_context_snapshot() {
    WorkspaceSnapshot snapshot;
    snapshot.memory_notes = {
        vault_context_note("deploy.md", "# Deploy runbook\n#ops", "2026-01-01T00:00:00Z"),
        vault_context_note("api/notes.md", "# Notes\nproject:api", "2026-01-03T00:00:00Z"),
        vault_context_note("misc.md", "# Misc\n[[Deploy]]", "2026-01-02T00:00:00Z"),
        vault_context_note("team.md", "# Team\nagent:ops", "2026-01-04T00:00:00Z"),
    };
    // The scope is in capitals while the notes write ops in lowercase, so the scoped case passes
    // only if the comparison ignores case.
    snapshot.memory_links = {{"scoped-agent", true, "scoped", {"OPS"}, "t"},
                             {"private-agent", true, "private", {}, "t"},
                             {"off-agent", false, "shared_mesh", {}, "t"}};
    // Only r3 mentions Deploy API. The other nine make it visible whether receipts are filtered or
    // merely cut off.
    for (int i = 0; i < 10; ++i)
        snapshot.receipts.push_back(Receipt{"r" + std::to_string(i), "t", i == 3 ? "Deploy API" : "Misc", "x", "ok", ""});
    return snapshot;
}

PackageTexts vault_reference_paths(const MemoryContextPackage& package) {
    PackageTexts paths;
    for (const auto& reference : package.references) paths.push_back(reference.path);
    return paths;
}

TEST(MemoryVaultContextPackage, TermsScoresReasonsAndOrder) {
    // Terms are lowercased words in their original order, and short ones such as "to" are kept.
    EXPECT_EQ(receipt_search_terms("Deploy the API to prod"), (PackageTexts{"deploy", "the", "api", "to", "prod"}));
    const auto snapshot = vault_context_snapshot();
    // The optional fields are the agent and the project. The text "g" stands for the time and must
    // come back unchanged as generated_at.
    const auto package = assemble_memory_context_package({"  Deploy the API  ", std::nullopt, std::nullopt}, snapshot, "g");
    EXPECT_EQ(package.query, "Deploy the API");
    EXPECT_EQ(package.access_mode, "operator");
    // deploy.md: title 8 + path 2; misc.md: link 3; api/notes.md: project ref 5 + path 2 (+ title "notes" no).
    EXPECT_EQ(vault_reference_paths(package), (PackageTexts{"/v/deploy.md", "/v/api/notes.md", "/v/misc.md"}));
    // The term deploy scores 8 for the title and 2 for the path, so 10 in all. For the full query
    // api/notes.md reaches 5 + 2 = 7 and misc.md 3, which explains the order above.
    EXPECT_EQ(score_note_for_terms({"deploy"}, snapshot.memory_notes[0]), 10);
    EXPECT_EQ(package.references[0].reason, "matched deploy");
    EXPECT_EQ(package.references[1].reason, "matched api");
    // The reason names the first term that can be found in the note, so zzz is passed over. The
    // score of 5 is not mentioned once a term fits.
    EXPECT_EQ(context_reference_reason(snapshot.memory_notes[1], {"zzz", "api"}, 5), "matched api");
    // Here ops appears only as an agent reference, which the wording does not look at, so the
    // score is given instead.
    EXPECT_EQ(context_reference_reason(snapshot.memory_notes[3], {"ops"}, 4), "related by indexed metadata score 4");
    // Tags come from the selected notes, and deploy.md is the only one of the three that has any.
    EXPECT_EQ(package.tags, (PackageTexts{"ops"}));
    ASSERT_EQ(package.receipts.size(), 1u);
    EXPECT_EQ(package.receipts[0].id, "r3");
    // The counts are placed in a fixed sentence, hence "1 receipts".
    EXPECT_EQ(package.summary, "3 vault notes and 1 receipts matched this request.");
    EXPECT_EQ(package.generated_at, "g");

    // A term reached only through a project reference explains itself by the score.
    const auto by_project = assemble_memory_context_package({"", std::nullopt, std::string("api")}, snapshot, "g");
    // The query is empty, so the project alone must supply the search term. The list is checked
    // first because its front element is read next.
    ASSERT_FALSE(by_project.references.empty());
    EXPECT_EQ(by_project.references[0].path, "/v/api/notes.md");
}

TEST(MemoryVaultContextPackage, EmptyQueryTakesTheNewestNotesAndFirstReceipts) {
    auto snapshot = vault_context_snapshot();
    // Adds twelve notes from 2025, which makes sixteen with the four from 2026. Their seconds
    // repeat for i = 10 and 11, so the checks below rely only on the places of the 2026 notes.
    for (int i = 0; i < 12; ++i)
        snapshot.memory_notes.push_back(vault_context_note("n" + std::to_string(i) + ".md", "x", "2025-01-01T00:00:0" + std::to_string(i % 10) + "Z"));
    const auto package = assemble_memory_context_package({"", std::nullopt, std::nullopt}, snapshot, "g");
    // Sixteen notes are cut to twelve, and the cut comes after sorting, since the 2026 notes fill
    // the first four places.
    ASSERT_EQ(package.references.size(), 12u);
    EXPECT_EQ(package.references[0].path, "/v/team.md");
    EXPECT_EQ(package.references[3].path, "/v/deploy.md");
    for (const auto& reference : package.references) EXPECT_EQ(reference.reason, "recent indexed note");
    // Ten receipts are cut to eight in their stored order, beginning with r0.
    EXPECT_EQ(package.receipts.size(), 8u);
    EXPECT_EQ(package.receipts[0].id, "r0");
}

TEST(MemoryVaultContextPackage, AgentAccessModes) {
    const auto snapshot = vault_context_snapshot();
    // An empty summary in a row means that the summary is not compared.
    struct Case {
        std::optional<std::string> agent;
        std::string mode;
        PackageTexts paths;
        std::string summary;
    };
    // The scope ops admits team.md through its agent reference and deploy.md through its tag,
    // newest first. The switched-off link has the mode shared_mesh, yet it is reported and handled
    // as private.
    const std::vector<Case> cases = {
        {std::string("scoped-agent"), "scoped", {"/v/team.md", "/v/deploy.md"}, "2 vault notes and 8 receipts matched this request."},
        {std::string("private-agent"), "private", {}, "Agent memory access is private. No vault context was included."},
        // A switched-off link grants nothing.
        {std::string("off-agent"), "private", {}, "Agent memory access is private. No vault context was included."},
        {std::string("unknown"), "operator", {"/v/team.md", "/v/api/notes.md", "/v/misc.md", "/v/deploy.md"}, ""},
    };
    for (const auto& c : cases) {
        const auto package = assemble_memory_context_package({"", c.agent, std::nullopt}, snapshot, "g");
        EXPECT_EQ(package.access_mode, c.mode) << *c.agent;
        EXPECT_EQ(vault_reference_paths(package), c.paths) << *c.agent;
        if (!c.summary.empty()) { EXPECT_EQ(package.summary, c.summary) << *c.agent; }
    }
    // A private agent still gets the matching receipts.
    const auto private_package = assemble_memory_context_package({"deploy", std::string("private-agent"), std::nullopt}, snapshot, "g");
    ASSERT_EQ(private_package.receipts.size(), 1u);
    // A query without matches stays empty. The newest notes are a stand-by for requests without
    // terms, not for failed searches.
    const auto none = assemble_memory_context_package({"nothing-matches", std::nullopt, std::nullopt}, snapshot, "g");
    EXPECT_EQ(none.summary, "No indexed vault notes matched this context request yet.");
}

}  // namespace
}  // namespace orvel
