#include "quarn/tools/quarn_memory_read_tool.h"

#include <locale.h>

#include <algorithm>
#include <cwctype>

#include "core/text.h"
#include "core/utf8.h"
#include "quarn/tools/quarn_tool_arguments.h"

namespace orvel {

namespace {

constexpr std::size_t memory_read_query_max_characters = 600;
constexpr std::size_t memory_read_excerpt_max_bytes = 4000;
constexpr std::string_view memory_read_no_term = "memory.read wildcard or empty-term queries are not allowed";

// Letters and digits of every script, whatever the process locale is.
locale_t memory_query_ctype_locale() {
    static const locale_t locale = [] {
        locale_t loaded = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return loaded ? loaded : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return locale;
}

bool memory_query_has_term(std::string_view query) {
    const locale_t locale = memory_query_ctype_locale();
    for (std::size_t at = 0; at < query.size();) {
        const auto decoded = utf8::decode_at(query, at);
        at += decoded.length;
        if (decoded.valid && iswalnum_l(static_cast<wint_t>(decoded.scalar), locale)) return true;
    }
    return false;
}

}  // namespace

Result<CanonicalMemoryReadRequest> parse_memory_read_arguments(const nlohmann::json& arguments) {
    if (!arguments.is_object()) return fail("memory.read arguments must be a JSON object");
    auto query_value = arguments.find("query");
    std::string_view query;
    if (query_value != arguments.end() && query_value->is_string())
        query = trim_unicode_whitespace(query_value->get_ref<const std::string&>());
    if (query.empty()) return fail("memory.read requires a non-empty query");
    if (utf8_prefix_scalars(query, memory_read_query_max_characters).size() < query.size())
        return fail("memory.read query exceeds 600 characters");
    if (query.find_first_of("%*?") != std::string_view::npos) return fail(std::string(memory_read_no_term));
    if (!memory_query_has_term(query)) return fail(std::string(memory_read_no_term));
    CanonicalMemoryReadRequest request;
    request.query = std::string(query);
    if (auto limit = optional_u64_argument(arguments, "maxResults"))
        request.max_results = std::clamp<std::uint64_t>(*limit, 1, 8);
    return request;
}

Result<CanonicalMemoryReadRequest> build_memory_read_arguments(std::string_view query,
                                                               std::optional<std::uint64_t> max_results) {
    nlohmann::json arguments = {{"query", std::string(query)}, {"maxResults", nullptr}};
    if (max_results) arguments["maxResults"] = *max_results;
    return parse_memory_read_arguments(arguments);
}

Status verify_canonical_memory_read_result(const CanonicalMemoryReadRequest& request,
                                           const CanonicalMemoryReadResult& result) {
    if (result.scope != "agent" || result.agent_id != "quarn")
        return fail("Canonical memory returned the wrong principal scope");
    if (result.query != request.query) return fail("Canonical memory returned a mismatched query");
    if (result.records.size() > request.max_results)
        return fail("Canonical memory exceeded the requested record limit");
    if (result.receipt.action != "memory.retrieve" || result.receipt.status != "completed")
        return fail("Canonical memory did not return a completed retrieval receipt");
    for (const auto& record : result.records) {
        if (trim_unicode_whitespace(record.memory_id).empty() ||
            record.excerpt.size() > memory_read_excerpt_max_bytes ||
            trim_unicode_whitespace(record.content_hash).empty())
            return fail("Canonical memory returned an unsafe record projection");
    }
    return {};
}

Result<nlohmann::json> memory_read_result_to_json(const CanonicalMemoryReadResult& result) {
    nlohmann::json output = TRY(serialize_quarn_memory_read_result(result));
    output.erase("omittedMemoryIds");
    output.erase("receipt");
    return output;
}

}  // namespace orvel
