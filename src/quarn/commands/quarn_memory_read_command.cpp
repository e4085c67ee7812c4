#include "quarn/commands/quarn_memory_read_command.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/utf8.h"
#include "memory/credential_material.h"
#include "memory/node/memory_node_text.h"
#include "quarn/commands/quarn_command_frame.h"

namespace orvel::quarn {

namespace {

constexpr std::size_t kQuarnMemoryQueryMaxBytes = 600;
constexpr std::uint64_t kQuarnMemoryDefaultLimit = 4;
constexpr std::uint64_t kQuarnMemoryMaxLimit = 8;
constexpr std::size_t kQuarnMemoryExcerptMaxScalars = 4000;

bool has_quarn_memory_search_term(std::string_view query) {
    for (std::size_t at = 0; at < query.size();) {
        const auto decoded = utf8::decode_at(query, at);
        const char32_t scalar = decoded.valid ? decoded.scalar : 0;
        if (scalar < 0x80) {
            const char c = static_cast<char>(scalar);
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
        } else if (is_unicode_alphabetic(scalar)) {
            return true;
        }
        at += decoded.valid ? decoded.length : 1;
    }
    return false;
}

bool is_quarn_memory_content_hash(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A projection carries no body and no data; what it shows must not carry a credential either.
bool is_safe_quarn_memory_projection(const CanonicalMemoryRecordSummary& record) {
    if (trim_unicode_whitespace(record.memory_id).empty() || !is_quarn_memory_content_hash(record.content_hash)) return false;
    if (utf8_prefix_scalars(record.excerpt, kQuarnMemoryExcerptMaxScalars).size() != record.excerpt.size())
        return false;
    const nlohmann::json shown{{"title", record.title}, {"excerpt", record.excerpt}, {"tags", record.tags}};
    return !locate_credential_material(shown).has_value();
}

}  // namespace

Result<QuarnMemoryReadRequest> build_quarn_memory_read_request(const CanonicalMemoryReadInput& input) {
    const auto query = trim_unicode_whitespace(input.query);
    if (query.empty()) return fail("memory.read requires a non-empty query");
    // A user's read counts bytes of UTF-8, though the sentence says characters.
    if (query.size() > kQuarnMemoryQueryMaxBytes) return fail("memory.read query exceeds 600 characters");
    if (query.find_first_of("%*?") != std::string_view::npos || !has_quarn_memory_search_term(query))
        return fail("memory.read wildcard or empty-term queries are not allowed");
    QuarnMemoryReadRequest request;
    request.query = std::string(query);
    request.limit = input.max_results ? std::clamp<std::uint64_t>(*input.max_results, 1, kQuarnMemoryMaxLimit)
                                      : kQuarnMemoryDefaultLimit;
    return request;
}

Status verify_quarn_memory_read_result(const QuarnMemoryReadRequest& request, const QuarnMemoryReadResult& result) {
    if (result.scope != request.principal_kind || result.agent_id != request.agent_id)
        return fail("Canonical memory returned the wrong principal scope");
    if (result.query != request.query) return fail("Canonical memory returned a mismatched query");
    if (result.records.size() > request.limit) return fail("Canonical memory exceeded the requested record limit");
    if (result.receipt.action != "memory.retrieve" || result.receipt.status != "completed")
        return fail("Canonical memory did not return a completed retrieval receipt");
    for (const auto& record : result.records)
        if (!is_safe_quarn_memory_projection(record)) return fail("Canonical memory returned an unsafe record projection");
    return {};
}

Result<QuarnMemoryReadResult> read_quarn_memory(const QuarnRuntimeContext& context,
                                                const CanonicalMemoryReadInput& input) {
    return run_under_quarn_authority(
        context, [&](QuarnStore&, const AccountAuthority& authority) -> Result<QuarnMemoryReadResult> {
            const auto request = TRY(build_quarn_memory_read_request(input));
            auto port = open_quarn_memory_port(context, authority.active_account_ref);
            auto result = TRY(port->read_canonical_memory(request));
            TRY(verify_quarn_memory_read_result(request, result));
            return result;
        });
}

}  // namespace orvel::quarn
