#pragma once
// Where the outside providers are reached: each base address is a setting
// (environment variable) over the provider's real address, read on every use.
#include <string>

namespace orvel {

std::string openai_api_base_url();       // ORVEL_OPENAI_BASE_URL
std::string openrouter_api_base_url();   // ORVEL_OPENROUTER_BASE_URL
std::string xai_api_base_url();          // ORVEL_XAI_BASE_URL
std::string anthropic_api_base_url();    // ORVEL_ANTHROPIC_BASE_URL
std::string google_api_base_url();       // ORVEL_GOOGLE_BASE_URL
std::string chatgpt_backend_base_url();  // ORVEL_CHATGPT_BACKEND_BASE_URL
// Sent to OpenRouter as "HTTP-Referer".
std::string product_web_page_url();      // ORVEL_PRODUCT_WEB_URL

}  // namespace orvel
