#include "ombrel/device_server/node_key_authentication.h"

#include "core/text.h"

namespace orvel {

namespace node_key_authentication {

std::uint64_t whole_seconds_since_1970(const Clock& clock) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t age_of(std::uint64_t start, std::uint64_t now) { return start > now ? 0 : now - start; }

bool is_bearer_word(std::string_view word) {
    constexpr std::string_view bearer = "bearer";
    if (word.size() != bearer.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != bearer[i]) return false;
    }
    return true;
}

}  // namespace node_key_authentication

Result<std::string> read_node_bearer_key(const RequestHeaders& headers) {
    const auto header = headers.find("authorization");
    if (header == headers.end()) return fail("unauthorized_node_key: missing bearer key");
    const std::string_view value = header->second;
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return fail("unauthorized_node_key: missing bearer key");
    const auto key = trim_unicode_whitespace(value.substr(space + 1));
    if (!node_key_authentication::is_bearer_word(value.substr(0, space)) || key.empty() || key.size() > 256)
        return fail("unauthorized_node_key: invalid bearer key");
    return std::string(key);
}

Status NodeKeyRateLimiter::admit(const std::string& key_id, const Clock& clock) {
    using node_key_authentication::age_of;
    const auto now = node_key_authentication::whole_seconds_since_1970(clock);
    // The node a new key needs is made before the lock: nothing inside allocates.
    decltype(windows_) fresh;
    fresh.emplace(key_id, Window{now, 0});
    auto node = fresh.extract(fresh.begin());
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [now](const auto& entry) { return age_of(entry.second.start, now) >= kWindowSeconds; });
    auto window = windows_.find(key_id);
    if (window == windows_.end()) window = windows_.insert(std::move(node)).position;
    auto& record = window->second;
    if (age_of(record.start, now) < kWindowSeconds) {
        if (record.count >= kRequestsPerWindow) return fail("rate_limit_node_key: per-key request limit exceeded");
        ++record.count;
    } else {
        record = Window{now, 1};
    }
    return {};
}

std::uint32_t NodeKeyRateLimiter::count(const std::string& key_id, const Clock& clock) {
    const auto now = node_key_authentication::whole_seconds_since_1970(clock);
    std::lock_guard lock(mutex_);
    const auto window = windows_.find(key_id);
    if (window == windows_.end() || node_key_authentication::age_of(window->second.start, now) >= kWindowSeconds)
        return 0;
    return window->second.count;
}

NodeKeyRateLimiter& node_key_rate_limiter() {
    // Connection threads may still count when static destruction runs.
    static auto* limiter = new NodeKeyRateLimiter();
    return *limiter;
}

Result<VerifiedNodeAgentKey> authenticate_node_agent_request(WorkspaceDatabase& db, std::string_view account_ref,
                                                             const RequestHeaders& headers,
                                                             std::string_view required_scope,
                                                             NodeKeyRateLimiter& limiter, const Clock& clock) {
    const auto presented = TRY(read_node_bearer_key(headers));
    // Verification stamps the key's last use whatever the limiter then decides.
    auto key = TRY(verify_node_agent_key(db, account_ref, presented, required_scope, clock));
    TRY(limiter.admit(key.key_id, clock));
    return key;
}

}  // namespace orvel
