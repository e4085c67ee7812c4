/*
 * Decides whether a path under the workspace root is one of the app's own records, and words the
 * refusal. The tests run from cheap to costly: names first, then the file identity of each step
 * down from the root, then, for a file with several hard links, a walk through the app's folders.
 * The first match gives the answer.
 */
#include "workspace/app_state_places.h"

#include <sys/stat.h>

#include <array>
#include <system_error>
#include <string_view>
#include <vector>

#include "core/directory_walk.h"
#include "core/file_identity.h"
#include "core/workspace_scope.h"

namespace orvel {

namespace {

// Whole folders, then single files at the root or in folders the user shares with the app.
constexpr std::array<AppStatePlace, 15> kAppStatePlaces = {{
    {kSystemPlace, true},
    {"vault", true},
    {"registry", true},
    {"receipts", true},
    {"files/.artifact-blobs", true},
    {"files/accounts", true},
    {"coding/pellion", true},
    {kLaunchChannelPlace, false},
    {"memory/vault.json", false},
    {"memory/notes.json", false},
    {"memory/agent-links.json", false},
    {"memory/context-manifest.json", false},
    {"agents/profiles.json", false},
    {"projects/projects.json", false},
    {"actions/templates.json", false},
}};

// Changes only A to Z, so the bytes of UTF-8 names pass through and the locale has no influence.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Empty parts are dropped: "files//accounts/" gives "files" and "accounts", and an empty text
// gives no parts. The loop ends because start moves past the size after the last part.
std::vector<std::string> components_of(std::string_view relative) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        if (end > start) parts.emplace_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Whether `place` (relative, by components) is `parts` or a folder above it.
bool place_covers(std::string_view place, const std::vector<std::string>& parts) {
    // Whole names are compared, so "vault" covers vault/keys but not vault-old, which a plain text
    // prefix would also match. A place deeper than the path cannot cover it: "files/accounts"
    // leaves "files" itself open.
    const auto place_parts = components_of(place);
    if (place_parts.size() > parts.size()) return false;
    for (std::size_t i = 0; i < place_parts.size(); ++i)
        if (!same_ignoring_ascii_case(place_parts[i], parts[i])) return false;
    return true;
}

std::string refusal_for(std::string_view place, bool folder) {
    return std::string(place) + (folder ? "/" : "") +
           " holds ORVEL OS's own records, which the agent's file tools do not list, read or change.";
}

// Two absent identities do not match; otherwise a place not yet on disk would equal any other
// missing path.
bool identity_matches(const std::optional<FileIdentity>& a, const std::optional<FileIdentity>& b) {
    return a && b && a->device == b->device && a->inode == b->inode;
}

}  // namespace

std::span<const AppStatePlace> app_state_places() { return kAppStatePlaces; }

std::optional<std::string> app_state_place_refusal(const std::filesystem::path& canonical_root,
                                                   const std::filesystem::path& canonical_path) {
    if (!is_inside_workspace(canonical_root, canonical_path)) return std::nullopt;
    const auto parts = components_of(canonical_path.lexically_relative(canonical_root).generic_string());
    // The root itself comes out as "." and is not refused, although the places lie inside it.
    if (parts.empty() || parts.front() == ".") return std::nullopt;

    // Only the first name is tested, since staging folders sit directly under the root. Anything
    // below one is refused under that folder's name.
    if (parts.front().size() >= kSnapshotStagingPrefix.size() &&
        same_ignoring_ascii_case(std::string_view(parts.front()).substr(0, kSnapshotStagingPrefix.size()),
                                 kSnapshotStagingPrefix))
        return refusal_for(parts.front(), true);
    for (const auto& place : kAppStatePlaces)
        if (place.folder && place_covers(place.path, parts)) return refusal_for(place.path, true);
    // With equal length, covering means being the same path: memory/notes.json is refused, while
    // memory/mine.json beside it is not.
    for (const auto& place : kAppStatePlaces)
        if (!place.folder && parts.size() == components_of(place.path).size() && place_covers(place.path, parts))
            return refusal_for(place.path, false);

    // Another name for the same place: a case-folding volume, or a hard link to a record.
    struct Known {
        std::string_view place;
        bool folder;
        std::optional<FileIdentity> identity;
    };
    // Identities are taken anew on each call, because a place can be created or replaced while the
    // app runs.
    std::vector<Known> known;
    for (const auto& place : kAppStatePlaces)
        known.push_back({place.path, place.folder, file_identity_of(canonical_root / std::string(place.path))});
    std::filesystem::path walked = canonical_root;
    // Each step is compared, not just the last, so a file deep inside an app folder reached by
    // another name is caught at the folder.
    for (const auto& part : parts) {
        walked /= part;
        const auto identity = file_identity_of(walked);
        // Nothing below a step without an identity can be looked up, as with a file about to be
        // created. The steps above it have been compared by then.
        if (!identity) break;
        for (const auto& entry : known)
            if (identity_matches(identity, entry.identity)) return refusal_for(entry.place, entry.folder);
    }
    // A file with more than one name may be a record's second name: only then
    // are the records in the app's folders compared with it.
    struct stat info {};
    if (::stat(canonical_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink < 2) return std::nullopt;
    for (const auto& [place, folder] : kAppStatePlaces) {
        // Single-file places had their identity compared above; only the contents of folders
        // remain.
        if (!folder) continue;
        bool found = false;
        (void)walk_directory_recursively(canonical_root / std::string(place), [&](const std::filesystem::directory_entry& entry) {
            struct stat record {};
            // lstat describes a symbolic link itself, so a link inside an app folder does not
            // count as a record. Inode numbers are unique only within one device, hence both
            // fields.
            found = ::lstat(entry.path().c_str(), &record) == 0 && S_ISREG(record.st_mode) &&
                    record.st_dev == info.st_dev && record.st_ino == info.st_ino;
            return found ? WalkStep::stop : WalkStep::next;
        });
        if (found) return refusal_for(place, true);
    }
    return std::nullopt;
}

}  // namespace orvel
