/*
 * Selects vault notes and receipts for one request and explains each choice. The query and project
 * become search terms, and the agent's link sets the access mode and scopes. Each note must pass
 * the access check before it is scored; the candidates are then sorted and cut to a limit, and
 * only the survivors get a reason and contribute tags. Receipts are matched separately against the
 * same terms. assemble_memory_context_package works purely on its arguments, while
 * build_memory_context_package supplies the snapshot and the time.
 */
#include "memory_vault/memory_context_package.h"

#include <algorithm>

#include "core/text.h"
#include "core/time.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/receipt_matching.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

constexpr std::size_t kContextReferenceLimit = 12;
constexpr std::size_t kContextReceiptLimit = 8;
constexpr std::size_t kReasonTermLimit = 4;

// A case-sensitive substring test: the callers lowercase the note's side, so the term must arrive
// in lowercase. A term also hits inside a longer word, as "plan" does in "planning".
bool package_contains(const std::string& text, std::string_view term) {
    return text.find(term) != std::string::npos;
}

bool any_package_item_contains(const std::vector<std::string>& items, std::string_view term) {
    return std::any_of(items.begin(), items.end(),
                       [&](const std::string& item) { return package_contains(unicode_lowercase(item), term); });
}

}  // namespace

// One matching scope is enough, and it may match any of five fields. A scope "orvel" admits a note
// whose path contains "Orvel/", even if its title and tags do not mention it.
bool note_matches_access(const MemoryNote& note, std::string_view access_mode, const std::vector<std::string>& scopes) {
    if (access_mode == "private") return false;
    if (access_mode != "scoped" || scopes.empty()) return true;
    const auto relative = unicode_lowercase(note.relative_path);
    const auto title = unicode_lowercase(note.title);
    return std::any_of(scopes.begin(), scopes.end(), [&](const std::string& scope) {
        const auto lower = unicode_lowercase(scope);
        return package_contains(relative, lower) || package_contains(title, lower) ||
               any_package_item_contains(note.tags, lower) || any_package_item_contains(note.project_refs, lower) ||
               any_package_item_contains(note.agent_refs, lower);
    });
}

// Each term adds the weight of each field it hits, once per field however many items match. For
// the term "sync", a title "Sync plan", a tag "sync" and a path "notes/sync-plan.md" give 8 + 6 +
// 2 = 16.
std::optional<std::int64_t> score_note_for_terms(const std::vector<std::string>& terms, const MemoryNote& note) {
    // Without terms each note gets the same score, so the later sort falls back to the update time
    // alone.
    if (terms.empty()) return 1;
    const auto title = unicode_lowercase(note.title);
    const auto relative = unicode_lowercase(note.relative_path);
    std::int64_t score = 0;
    for (const auto& term : terms) {
        if (package_contains(title, term)) score += 8;
        if (any_package_item_contains(note.tags, term)) score += 6;
        if (any_package_item_contains(note.project_refs, term)) score += 5;
        if (any_package_item_contains(note.agent_refs, term)) score += 4;
        if (any_package_item_contains(note.links, term)) score += 3;
        if (package_contains(relative, term)) score += 2;
    }
    if (score == 0) return std::nullopt;
    return score;
}

// Checks fewer fields than the scoring does: project and agent references are left out, so a note
// can have a score although this returns false for each term.
bool term_matches_note(std::string_view term, const MemoryNote& note) {
    return package_contains(unicode_lowercase(note.title), term) || any_package_item_contains(note.tags, term) ||
           any_package_item_contains(note.links, term) || package_contains(unicode_lowercase(note.relative_path), term);
}

// Names up to four matching terms in the order of the term list. A note that scored only through
// an agent reference for one term has none to name and reads "related by indexed metadata score
// 4".
std::string context_reference_reason(const MemoryNote& note, const std::vector<std::string>& terms, std::int64_t score) {
    if (terms.empty()) return "recent indexed note";
    std::string matched;
    std::size_t count = 0;
    for (const auto& term : terms) {
        if (count == kReasonTermLimit) break;
        if (!term_matches_note(term, note)) continue;
        matched += (count == 0 ? "" : ", ") + term;
        ++count;
    }
    if (count > 0) return "matched " + matched;
    return "related by indexed metadata score " + std::to_string(score);
}

MemoryContextPackage assemble_memory_context_package(const MemoryContextRequest& request,
                                                     const WorkspaceSnapshot& snapshot, std::string generated_at) {
    MemoryContextPackage package;
    package.query = std::string(trim_unicode_whitespace(request.query));
    package.agent_id = request.agent_id;
    auto terms = receipt_search_terms(package.query);
    // The project's terms are added to those of the query, so they count in the score and in the
    // reasons just as query terms do.
    if (request.project) terms = receipt_search_terms(*request.project, std::move(terms));

    package.access_mode = "operator";
    std::vector<std::string> scopes;
    if (request.agent_id) {
        // The first link with the agent's id decides, and later ones for the same agent are
        // ignored. Scopes are taken only from an enabled link.
        for (const auto& link : snapshot.memory_links) {
            if (link.agent_id != *request.agent_id) continue;
            // A link the user switched off grants no vault access at all.
            package.access_mode = link.enabled ? link.access_mode : "private";
            if (link.enabled) scopes = link.scopes;
            break;
        }
    }
    const bool private_agent = request.agent_id && package.access_mode == "private";
    if (!private_agent) {
        // Points into the snapshot's notes instead of copying them, which holds because the
        // snapshot is not changed and outlives this list.
        struct Candidate {
            const MemoryNote* note;
            std::int64_t score;
        };
        std::vector<Candidate> candidates;
        for (const auto& note : snapshot.memory_notes) {
            if (!note_matches_access(note, package.access_mode, scopes)) continue;
            if (const auto score = score_note_for_terms(terms, note)) candidates.push_back({&note, *score});
        }
        // Higher scores come first, then the later updated_at text. Being stable, the sort leaves
        // notes equal in both in snapshot order, so the same snapshot gives the same choice.
        std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            if (a.score != b.score) return a.score > b.score;
            return a.note->updated_at > b.note->updated_at;
        });
        // The cut must follow the sort, or the twelve kept would be the first found and not the
        // best.
        if (candidates.size() > kContextReferenceLimit) candidates.resize(kContextReferenceLimit);
        for (const auto& candidate : candidates) {
            const auto& note = *candidate.note;
            package.references.push_back(MemoryContextReference{note.title, note.path,
                                                                context_reference_reason(note, terms, candidate.score),
                                                                note.tags, note.links, note.updated_at});
            // Tags come only from the notes that were kept, each once, in order of first
            // appearance.
            for (const auto& tag : note.tags)
                if (std::find(package.tags.begin(), package.tags.end(), tag) == package.tags.end())
                    package.tags.push_back(tag);
        }
    }
    // Takes the first eight matches in snapshot order; receipts are not ranked.
    for (const auto& receipt : snapshot.receipts) {
        if (package.receipts.size() == kContextReceiptLimit) break;
        if (receipt_matches_search_terms(terms, receipt)) package.receipts.push_back(receipt);
    }
    // The private case is tested first, so that an empty reference list caused by access is not
    // reported as a search without matches. Three references and two receipts read "3 vault notes
    // and 2 receipts matched this request."
    if (private_agent) package.summary = "Agent memory access is private. No vault context was included.";
    else if (!package.references.empty())
        package.summary = std::to_string(package.references.size()) + " vault notes and " +
                          std::to_string(package.receipts.size()) + " receipts matched this request.";
    else package.summary = "No indexed vault notes matched this context request yet.";
    package.generated_at = std::move(generated_at);
    return package;
}

// The workspace is initialized before its database is opened, and the first step that fails ends
// the command with its error.
Result<MemoryContextPackage> build_memory_context_package(const MemoryContextRequest& request) {
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    const auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    const auto snapshot = TRY(read_workspace_snapshot(db, root));
    return assemble_memory_context_package(request, snapshot, now_rfc3339_utc());
}

}  // namespace orvel
