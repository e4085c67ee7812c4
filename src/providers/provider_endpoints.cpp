/*
 * Resolves the base address of each outside service by handing a setting name and a fallback
 * address to base_url_setting_or. Nothing is cached here, so each call asks for the setting again.
 * The functions share no state and can be called in any order.
 */
#include "providers/provider_endpoints.h"

#include "core/settings.h"

namespace orvel {

std::string openai_api_base_url() { return base_url_setting_or("ORVEL_OPENAI_BASE_URL", "https://api.openai.com"); }
std::string openrouter_api_base_url() {
    return base_url_setting_or("ORVEL_OPENROUTER_BASE_URL", "https://openrouter.ai");
}
std::string xai_api_base_url() { return base_url_setting_or("ORVEL_XAI_BASE_URL", "https://api.x.ai"); }
std::string anthropic_api_base_url() {
    return base_url_setting_or("ORVEL_ANTHROPIC_BASE_URL", "https://api.anthropic.com");
}
std::string google_api_base_url() {
    return base_url_setting_or("ORVEL_GOOGLE_BASE_URL", "https://generativelanguage.googleapis.com");
}
std::string chatgpt_backend_base_url() {
    return base_url_setting_or("ORVEL_CHATGPT_BACKEND_BASE_URL", "https://chatgpt.com");
}
// This fallback carries a path, where the others stop at the host.
std::string product_web_page_url() {
    return base_url_setting_or("ORVEL_PRODUCT_WEB_URL", "https://vaskerune.com/orvel-os");
}

}  // namespace orvel
