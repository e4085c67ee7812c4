/*
 * Starts a script in a web view and returns without waiting; WebKit's callback later passes the
 * text or the error to done.
 */
#include "platform/shell/web_view_script.h"

#include <memory>

namespace orvel::platform {

void evaluate_web_view_script(WebKitWebView* view, const std::string& script,
                              std::function<void(Result<std::string>)> done) {
    // The C callback carries a single raw pointer, so done lives on the heap until the callback
    // takes it back.
    auto* boxed = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Owning the function here frees it on both the error and the success path, after it
            // has been called.
            std::unique_ptr<std::function<void(Result<std::string>)>> callback(
                static_cast<std::function<void(Result<std::string>)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                std::string text = error ? error->message : "evaluation failed";
                if (error) g_error_free(error);
                return (*callback)(fail(text));
            }
            // The string and the value both belong to this callback; out holds a copy, so both can
            // be released before it is handed on.
            char* text = jsc_value_to_string(value);
            std::string out = text ? text : "";
            g_free(text);
            g_object_unref(value);
            (*callback)(out);
        },
        boxed);
}

}  // namespace orvel::platform
