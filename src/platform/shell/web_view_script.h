#pragma once
// Runs a script in a web view and hands back its value as text, or the error
// the view reports. `done` runs on the GTK thread once the view answers.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "core/result.h"

namespace orvel::platform {

void evaluate_web_view_script(WebKitWebView* view, const std::string& script,
                              std::function<void(Result<std::string>)> done);

}  // namespace orvel::platform
