#pragma once
// The text side of the runtime memory import: a file's text split into
// sections at level-1 and level-2 headings, and the strict secret policy every
// section passes before it may become an import candidate.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// Shortest section (characters, after trimming) that is proposed.
inline constexpr std::size_t min_runtime_memory_section_chars = 24;

struct RuntimeMemorySections {
    std::vector<std::string> sections;  // untrimmed, in file order
    // More text followed when `limit` sections were already closed.
    bool stopped_at_limit = false;
};

// Every CR LF pair as LF, then every remaining CR as LF.
std::string normalize_import_line_breaks(std::string_view text);
// Only the second step: every CR byte as LF.
std::string normalize_import_line_breaks_cr(std::string_view text);

// At most `limit` sections; a limit of 0 forms none (stopped when the text is not blank).
RuntimeMemorySections split_runtime_memory_sections(std::string_view text, std::size_t limit);

// The first rule the trimmed section breaks ("control characters", "private key
// material", ... "entropy-shaped value"), or nothing when it passes.
std::optional<std::string_view> screen_runtime_memory_section(std::string_view trimmed_section);

// "under_1_kib", "1_to_4_kib" or "4_to_16_kib" by the byte length.
std::string_view runtime_memory_size_bucket(std::size_t bytes);

}  // namespace orvel
