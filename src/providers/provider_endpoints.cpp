#include "providers/provider_endpoints.h"

#include <cstdlib>

#include "core/text.h"

namespace orvel {

namespace {

// A blank setting counts as unset; a trailing "/" is dropped so fixed paths join cleanly.
std::string setting(const char* name, const char* fallback) {
    std::string value = fallback;
    if (const char* raw = std::getenv(name)) {
        auto trimmed = trim_unicode_whitespace(raw);
        if (!trimmed.empty()) value = std::string(trimmed);
    }
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
}

}  // namespace

std::string openai_api_base_url() { return setting("ORVEL_OPENAI_BASE_URL", "https://api.openai.com"); }
std::string openrouter_api_base_url() { return setting("ORVEL_OPENROUTER_BASE_URL", "https://openrouter.ai"); }
std::string xai_api_base_url() { return setting("ORVEL_XAI_BASE_URL", "https://api.x.ai"); }
std::string anthropic_api_base_url() { return setting("ORVEL_ANTHROPIC_BASE_URL", "https://api.anthropic.com"); }
std::string google_api_base_url() {
    return setting("ORVEL_GOOGLE_BASE_URL", "https://generativelanguage.googleapis.com");
}
std::string chatgpt_backend_base_url() { return setting("ORVEL_CHATGPT_BACKEND_BASE_URL", "https://chatgpt.com"); }
std::string product_web_page_url() { return setting("ORVEL_PRODUCT_WEB_URL", "https://vaskerune.com/orvel-os"); }

}  // namespace orvel
