#pragma once
// Texts a coding runtime printed, and the small text rules the host shares.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel {

// NULs removed, trimmed, credential-looking spans replaced by "[REDACTED]" (a
// provider secret key, "bearer <token>", "api_key|token|secret|password[:=]<value>",
// any letter case), then cut to `limit` scalar values. Never fails.
std::string redact_pellion_runtime_text(std::string_view text, std::size_t limit);
// Every string at any depth, limit 20000; keys are left alone.
void redact_pellion_json_value(nlohmann::json& value);

// The text, or its first `limit` scalar values followed by
// "\n[Additional governed context omitted by ORVEL]".
std::string clip_pellion_governed_context(std::string_view text, std::size_t limit);

// Every run of digits, with a "." after a digit and the digits after it, becomes "#".
std::string mask_pellion_number_runs(std::string_view text);

// The last 40 lines of at most the last 256 KiB of the file (the partial first
// line of that window dropped), invalid UTF-8 replaced; "" on any error.
std::string read_file_tail(const std::filesystem::path& path);

// "12s", "1m 15s".
std::string format_pellion_job_duration(std::uint64_t milliseconds);

// Codex notices that are not failures of the turn.
bool is_ignorable_codex_error(std::string_view message);

// A file of the session's folder as text: relative paths are taken inside the root.
// Only a regular file whose real location (links resolved) lies inside the root, of
// at most 2 MiB and valid UTF-8; nothing otherwise. Never fails.
std::optional<std::string> read_runtime_root_file_text(const std::filesystem::path& root, std::string_view path);

// Whether the (canonical) path is the root or lies below it, by whole components.
bool pellion_path_lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace orvel
