/*
 * Maps tool ids to names the provider APIs accept, and back. A map is built from a request with
 * for_request; to_provider rewrites the names going out, and to_tool_ids restores them in the
 * reply. The way back needs the stored table because a hashed name cannot be reversed, so the
 * reply must go through a map built from the request with its original ids.
 */
#include "quarn/provider/provider_tool_names.h"

#include <unordered_map>

#include "core/sha256.h"

namespace orvel::quarn {

namespace {

constexpr std::size_t kMaxProviderToolName = 64;
constexpr std::size_t kKeptHashedNames = 256;
constexpr std::size_t kKeptHashedNameBytes = 256;

bool is_safe_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_safe_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxProviderToolName) return false;
    for (char c : name)
        if (!is_safe_byte(c)) return false;
    return true;
}

// The suffix is "_" plus 10 hex digits, 11 characters, so the base is cut to 53 to stay within 64.
// Hashing the original id keeps "a.b" and "a:b" apart, though both have the base "a_b".
// Replacement works by byte, so a two-byte UTF-8 character becomes "__".
std::string hashed_provider_tool_name(std::string_view tool_id) {
    std::string base;
    for (char c : tool_id) base.push_back(is_safe_byte(c) ? c : '_');
    const std::string suffix = "_" + sha256_hex(tool_id).substr(0, 10);
    if (base.size() > kMaxProviderToolName - suffix.size()) base.resize(kMaxProviderToolName - suffix.size());
    return base + suffix;
}

}  // namespace

std::string provider_safe_tool_name(std::string_view tool_id) {
    if (is_safe_name(tool_id)) return std::string(tool_id);
    // Every request maps each offered tool and each call of its history again,
    // and the registry holds a few dozen ids: a thread keeps the hashed names
    // (not a long name a provider made up).
    if (tool_id.size() > kKeptHashedNameBytes) return hashed_provider_tool_name(tool_id);
    // One cache per thread needs no lock. At 256 entries it is emptied completely, which costs
    // only recomputation, as the name depends on the id alone.
    thread_local std::unordered_map<std::string, std::string> hashed;
    if (auto found = hashed.find(std::string(tool_id)); found != hashed.end()) return found->second;
    if (hashed.size() >= kKeptHashedNames) hashed.clear();
    return hashed.emplace(std::string(tool_id), hashed_provider_tool_name(tool_id)).first->second;
}

ProviderToolNameMap ProviderToolNameMap::for_request(const ProviderChatRequest& request) {
    ProviderToolNameMap map;
    auto add = [&](const std::string& id) {
        auto safe = provider_safe_tool_name(id);
        // Names that are already safe are not stored; to_tool_ids leaves a name it cannot find
        // unchanged, which is right for them.
        if (safe != id) map.safe_to_id_.emplace(std::move(safe), id);
    };
    for (const auto& definition : request.tool_definitions) add(definition.name);
    // History counts too, so a reply that reuses the name of a tool no longer offered still maps
    // back.
    for (const auto& message : request.messages)
        for (const auto& call : message.tool_calls) add(call.name);
    return map;
}

// Recomputes each name instead of reading the table, relying on the same id giving the same name.
// The request is taken by value, so the caller's copy keeps its tool ids.
ProviderChatRequest ProviderToolNameMap::to_provider(ProviderChatRequest request) const {
    for (auto& definition : request.tool_definitions) definition.name = provider_safe_tool_name(definition.name);
    for (auto& message : request.messages)
        for (auto& call : message.tool_calls) call.name = provider_safe_tool_name(call.name);
    return request;
}

ProviderChatReply ProviderToolNameMap::to_tool_ids(ProviderChatReply reply) const {
    for (auto& call : reply.tool_calls) {
        auto found = safe_to_id_.find(call.name);
        if (found != safe_to_id_.end()) call.name = found->second;
    }
    return reply;
}

}  // namespace orvel::quarn
