#pragma once
// The separate window of one coding session: its label, title and page.
#include <string>
#include <string_view>

namespace orvel {

// "pellion-session-" + the first 12 hex digits of SHA-256("pellion-session:" + id).
std::string pellion_session_window_label(std::string_view session_id);
// The trimmed title cut to 96 characters + " — P.E.L.L.I.O.N.", or "P.E.L.L.I.O.N. Thread".
std::string pellion_session_window_title(std::string_view title);
// "index.html?orvel-window=coding&session=" + the form-encoded id.
std::string pellion_session_window_page(std::string_view session_id);

}  // namespace orvel
