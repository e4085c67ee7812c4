#pragma once
// Discovery of runtime memory: a fixed allowlist of the agent CLIs' own memory
// files (Claude Code: ~/.claude/CLAUDE.md and ~/.claude/projects/*/memory/*.md;
// Codex: $CODEX_HOME or ~/.codex, memories/memory_summary.md and
// memories/MEMORY.md), read through the no-link file layer, split into
// sections, screened, and proposed as candidates whose ids are bound to the
// account by an opaque value. The answer carries metadata only.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel {

enum class RuntimeMemoryKind { codex, claude_code };

std::string_view runtime_memory_kind_json(RuntimeMemoryKind kind);   // "codex", "claude_code"
std::string_view runtime_memory_kind_label(RuntimeMemoryKind kind);  // "Codex", "Claude Code"

struct RuntimeMemoryCandidate {
    std::string candidate_id;
    std::string runtime;  // "codex" or "claude_code"
    std::string source_label;
    std::string title;
    std::string preview;
    std::string size_bucket;
};

struct SkippedRuntimeMemorySource {
    std::string source_label;
    std::string reason;
};

struct RuntimeMemoryDiscovery {
    std::vector<RuntimeMemoryCandidate> candidates;
    std::uint64_t scanned_source_count = 0;
    std::vector<SkippedRuntimeMemorySource> skipped_sources;
    std::string privacy_notice;
};

inline constexpr std::size_t max_runtime_memory_sources = 200;
inline constexpr std::size_t max_runtime_memory_candidates = 200;
inline constexpr std::size_t runtime_memory_entry_budget = 400;

inline constexpr std::string_view runtime_memory_privacy_notice =
    "Discovery returns metadata only; it never returns source text. Runtime memory may contain ordinary personal "
    "content, so review the named local source before importing. Session/auth files are excluded, suspected "
    "credentials or entropy-shaped values are rejected, and accepted imports remain source material rather than "
    "governed profile facts.";
inline constexpr std::string_view runtime_memory_candidate_preview =
    "Content withheld. Review this runtime memory section locally before importing.";
inline constexpr std::string_view runtime_memory_candidate_prefix = "runtime.import.candidate.";
// The purpose text the account's field cipher derives the candidate binding for.
// Candidate ids depend on it: it never changes.
inline constexpr std::string_view runtime_memory_candidate_purpose = "orvel.runtime-memory-import.candidate.v1";

struct RuntimeMemorySource {
    std::filesystem::path file;
    std::filesystem::path root;
    std::string label;
    RuntimeMemoryKind kind = RuntimeMemoryKind::codex;
};

// One proposed section with what never leaves the core: its text and capture time.
struct RuntimeMemorySectionCandidate {
    RuntimeMemoryCandidate summary;
    std::string section_text;  // trimmed
    std::string captured_at;
};

struct RuntimeMemoryScan {
    std::vector<RuntimeMemorySectionCandidate> candidates;  // by candidate id
    std::uint64_t scanned_source_count = 0;
    std::vector<SkippedRuntimeMemorySource> skipped_sources;
};

// The discovery answer: summaries only, with the privacy notice.
RuntimeMemoryDiscovery summarize_runtime_import_candidates(const RuntimeMemoryScan& scan);

// "project-" + the first 12 hex digits of SHA-256 over the folder path as UTF-16LE.
std::string runtime_memory_project_label(const std::filesystem::path& project_folder);

// $HOME when absolute, else the password database's home folder.
Result<std::filesystem::path> resolve_runtime_memory_profile_folder();

Result<RuntimeMemoryScan> scan_runtime_memory_sources(const std::filesystem::path& profile_folder,
                                                      const std::optional<std::string>& codex_home,
                                                      std::string_view opaque_value);

// Where the discovery looks: the profile folder and CODEX_HOME (unchanged) when set.
struct RuntimeMemoryRoots {
    std::filesystem::path profile_folder;
    std::optional<std::string> codex_home;
};
// Those of this process.
Result<RuntimeMemoryRoots> resolve_runtime_memory_roots();

Result<RuntimeMemoryScan> discover_runtime_memory_candidates(const RuntimeMemoryRoots& roots,
                                                             std::string_view opaque_value);

}  // namespace orvel
