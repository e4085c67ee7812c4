#include "platform/shell/provider_oauth_window.h"

#include <fmt/format.h>

namespace orvel::platform {

std::string provider_sign_in_failure_page_script(std::chrono::milliseconds delay) {
    // Replaces a blank or refused provider page with a small recovery page; built
    // with DOM calls so no page text is ever parsed as markup.
    static constexpr std::string_view script = R"JS((function () {
  if (window.top !== window) return;
  var FAILURE_ID = "orvel-provider-oauth-failure";
  function render() {
    var root = document.documentElement;
    if (!root || document.getElementById(FAILURE_ID)) return;
    var html = document.createElement("html");
    var head = document.createElement("head");
    var title = document.createElement("title");
    title.textContent = "Provider sign-in needs attention";
    head.appendChild(title);
    var style = document.createElement("style");
    style.textContent = "body{margin:0;background:Canvas;color:CanvasText;font:16px system-ui,sans-serif}" +
      "main{max-width:44rem;margin:0 auto;padding:2rem 1.5rem;display:flex;flex-direction:column;gap:1rem}" +
      "button{background:ButtonFace;color:ButtonText;font:inherit;padding:.6rem 1rem;text-align:left}";
    head.appendChild(style);
    var body = document.createElement("body");
    var main = document.createElement("main");
    main.id = FAILURE_ID;
    var heading = document.createElement("h1");
    heading.textContent = "Provider sign-in did not load";
    var text = document.createElement("p");
    text.textContent = "ORVEL Core could not display the provider sign-in page. The provider or a content blocker may have refused this embedded page.";
    main.appendChild(heading);
    main.appendChild(text);
    function button(id, label, action) {
      var b = document.createElement("button");
      b.type = "button";
      b.id = id;
      b.textContent = label;
      b.addEventListener("click", action);
      main.appendChild(b);
    }
    button("orvel-oauth-resume", "Resume in-app sign-in", function () { window.location.reload(); });
    button("orvel-oauth-recover", "Use pasted callback recovery", function () { window.location.href = "orvel-oauth://recover"; });
    button("orvel-oauth-cancel", "Cancel provider login", function () { window.location.href = "orvel-oauth://cancel"; });
    body.appendChild(main);
    html.appendChild(head);
    html.appendChild(body);
    document.replaceChild(html, root);
  }
  Object.defineProperty(window, "__ORVEL_SHOW_PROVIDER_OAUTH_FAILURE__", { value: render, configurable: false, writable: false });
  setTimeout(function () {
    var body = document.body;
    if (!body) return render();
    var visible = (body.innerText || "").trim();
    if (visible.length < 16 && !body.querySelector("input, button, a")) render();
  }, __DELAY__);
})();)JS";
    std::string text(script);
    const std::string marker = "__DELAY__";
    text.replace(text.find(marker), marker.size(), fmt::format("{}", delay.count() < 0 ? 0 : delay.count()));
    return text;
}

std::string provider_sign_in_escape_script() {
    return R"JS((function () {
  window.addEventListener("keydown", function (event) {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    window.location.href = "orvel-oauth://cancel";
  }, true);
})();)JS";
}

ProviderSignInFlow::ProviderSignInFlow(ProviderSignInWindowHooks hooks, Actions actions)
    : hooks_(std::move(hooks)), actions_(std::move(actions)) {
    if (!actions_.run_blocking) actions_.run_blocking = [](std::function<void()> work) { work(); };
    auto nothing = [] {};
    if (!actions_.show_and_focus_main) actions_.show_and_focus_main = nothing;
    if (!actions_.emit_completed) actions_.emit_completed = nothing;
    if (!actions_.close_window) actions_.close_window = nothing;
    if (!actions_.show_failure_notice) actions_.show_failure_notice = nothing;
}

bool ProviderSignInFlow::mark_handled() { return !handled_->exchange(true); }

bool ProviderSignInFlow::on_navigation(const std::string& url) {
    ProviderSignInNavigation action = hooks_.classify ? hooks_.classify(url) : ProviderSignInNavigation::allow;
    switch (action) {
        case ProviderSignInNavigation::allow:
            return true;
        case ProviderSignInNavigation::ignore:
            return false;
        case ProviderSignInNavigation::recover:
            if (!mark_handled()) return false;
            actions_.run_blocking([actions = actions_] {
                actions.show_and_focus_main();
                actions.close_window();
            });
            return false;
        case ProviderSignInNavigation::cancel:
            if (!mark_handled()) return false;
            actions_.run_blocking([cancel = hooks_.cancel_login, actions = actions_] {
                if (cancel) cancel();
                actions.show_and_focus_main();
                actions.emit_completed();
                actions.close_window();
            });
            return false;
        case ProviderSignInNavigation::callback:
            // The redirect never reaches the loopback address; it is stored instead.
            if (handled_->load() || storing_->exchange(true)) return false;
            actions_.run_blocking([store = hooks_.store_callback, actions = actions_, handled = handled_,
                                   storing = storing_, url] {
                Status stored = store ? store(url) : Status(fail("no callback store"));
                storing->store(false);
                if (!stored) return actions.show_failure_notice();
                // A close that came first has already decided the outcome.
                if (handled->exchange(true)) return;
                actions.emit_completed();
                actions.close_window();
            });
            return false;
    }
    return false;
}

void ProviderSignInFlow::on_close_requested() {
    if (!mark_handled()) return;
    actions_.run_blocking([cancel = hooks_.cancel_login, actions = actions_] {
        if (cancel) cancel();
        actions.show_and_focus_main();
        actions.emit_completed();
    });
}

}  // namespace orvel::platform
