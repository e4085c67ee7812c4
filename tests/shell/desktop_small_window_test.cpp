// The real front end in the desktop window at the size an 800 x 600 screen leaves it,
// under a private Xvfb: every rail screen fits, its rail items and row controls are in the pointer's
// reach, and the restart line stands over a dialog.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/asset_bundle.h"
#include "context/frontend_assets.h"
#include "fixtures/private_x_server.h"
#include "platform/shell/desktop_shell.h"
#include "shell/app_shell_permissions.h"
#include "shell/desktop_shell_test_support.h"

ORVEL_GUI_LEAK_SUPPRESSIONS()

namespace orvel::platform {
namespace {

// A signed-in workspace with two machines, so Systems draws its tiles; every other command is
// refused as an unknown one, which each screen shows as its own error.
constexpr std::string_view kSnapshot = R"({
  "rootPath": "/home/operator/.local/share/com.vaskerune.orvelos/ORVEL_OS", "folders": [],
  "account": {"signedIn": true, "accountId": 12, "status": "active", "email": "ada@example.org",
              "displayName": "Ada Lovelace", "authorityRevision": 3},
  "provider": {"configured": true, "provider": "OpenAI", "method": "api_key", "status": "verified",
               "assistantAvailable": true, "oauthError": null},
  "machines": [
    {"id": "machine-1", "name": "Studio workstation", "status": "configured", "role": "Build host",
     "os": "Ubuntu Server", "sshHost": "ada@studio", "tags": ["ci"]},
    {"id": "machine-2", "name": "Laptop", "status": "local", "role": "Desk", "os": "Windows 11", "tags": []}],
  "agents": [], "projects": [{"id": "project-1", "name": "ORVEL OS desktop", "status": "active"}],
  "receipts": [], "ombrelSync": {}})";

// What a screen shows that breaks at this size, as one list of faults.
constexpr std::string_view kMeasure = R"((() => {
  const scroller = document.querySelector(".workspace-scroller");
  const title = document.querySelector(".topbar h1");
  if (!scroller || !title) return { ready: false };
  const shown = (element) => {
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(element).visibility !== "hidden";
  };
  const faults = [];
  if (scroller.scrollWidth > scroller.clientWidth + 1) faults.push("the page scrolls sideways by " + (scroller.scrollWidth - scroller.clientWidth) + " px");
  if (document.documentElement.scrollWidth > innerWidth + 1) faults.push("the window scrolls sideways");
  for (const control of document.querySelectorAll(".workspace button, .workspace input, .workspace select, .workspace textarea"))
    if (shown(control) && control.getBoundingClientRect().right > innerWidth + 0.5)
      faults.push('"' + (control.getAttribute("aria-label") || control.textContent.trim().slice(0, 40)) + '" reaches past the edge');
  for (const panel of document.querySelectorAll(".workspace .panel, .coding-rail, .coding-main")) {
    // A closed disclosure's contents are not drawn, though WebKit still gives them boxes.
    if (!shown(panel) || getComputedStyle(panel).overflowY !== "visible" || (panel.localName === "details" && !panel.open)) continue;
    const bottom = panel.getBoundingClientRect().bottom;
    if (Array.from(panel.children).some((child) => shown(child) && getComputedStyle(child).position !== "absolute" && child.getBoundingClientRect().bottom > bottom + 1))
      faults.push((panel.getAttribute("aria-label") || String(panel.className)) + " spills its contents below itself");
  }
  const squeezed = Array.from(document.querySelectorAll(".nav-item svg")).filter((icon) => icon.getBoundingClientRect().width < 16).length;
  if (squeezed) faults.push(squeezed + " rail icons are squeezed");
  // The bar across the top shows every item where the pointer reaches it, without scrolling.
  for (const item of document.querySelectorAll(".primary-nav [data-nav-key]")) {
    const box = item.getBoundingClientRect();
    const x = box.left + box.width / 2, y = box.top + box.height / 2;
    const hit = x >= 0 && y >= 0 && x < innerWidth && y < innerHeight && item.contains(document.elementFromPoint(x, y));
    if (!hit) faults.push("the rail item " + item.getAttribute("data-nav-key") + " is out of the pointer's reach");
  }
  const active = document.querySelector(".nav-item.active");
  return { ready: true, title: title.textContent, active: active ? active.getAttribute("data-nav-key") : "", width: innerWidth, height: innerHeight, faults };
})())";

// Scrolls the page and each scrolling pane of the screen from top to end, a few frames at each
// stop so parts laid out only near the view are drawn: every control and badge of a row must be
// clear of the floating corner at some stop. Leaves its list of faults in window.__cornerSweep.
constexpr std::string_view kCornerSweep = R"js((() => {
  window.__cornerSweep = null;
  const frames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const shown = (element) => {
    const box = element.getBoundingClientRect();
    const closed = element.closest("details:not([open])");
    return box.width > 0 && box.height > 0 && getComputedStyle(element).visibility !== "hidden" && !(closed && !element.closest("summary"));
  };
  (async () => {
    const corner = document.querySelector(".pellion-presence-head, .voice-corner");
    if (!corner) return [];
    const scroller = document.querySelector(".workspace-scroller");
    const panes = [scroller, ...Array.from(document.querySelectorAll(".workspace *")).filter((element) =>
      element.scrollHeight > element.clientHeight + 1 && element.clientHeight >= 40 && ["auto", "scroll"].includes(getComputedStyle(element).overflowY) && shown(element))];
    const covered = new Map(), clear = new Set();
    for (const pane of panes) {
      // The end is read at every stop: rows that come in while the sweep runs (the machines'
      // answers) make the pane longer.
      for (let top = 0, end = 0; ; top = Math.min(top + 80, end)) {
        pane.scrollTop = top;
        await frames();
        end = pane.scrollHeight - pane.clientHeight;
        const room = pane.getBoundingClientRect();
        for (const control of pane.querySelectorAll("button, input, select, textarea, .status-badge")) {
          if (!shown(control) || corner.contains(control)) continue;
          const box = control.getBoundingClientRect();
          const y = box.top + box.height / 2;
          if (y < Math.max(0, room.top) || y >= Math.min(innerHeight, room.bottom)) continue;
          const points = [box.left + box.width / 2, box.left + 4, box.right - 4].filter((x) => x >= 0 && x < innerWidth);
          const reached = (x) => { const hit = document.elementFromPoint(x, y); return hit && (control.contains(hit) || Array.from(control.labels || []).some((label) => label.contains(hit))); };
          if (points.every(reached)) clear.add(control);
          else if (!covered.has(control) && corner.contains(document.elementFromPoint(points.find((x) => !reached(x)), y)))
            covered.set(control, control.getAttribute("aria-label") || control.textContent.trim().slice(0, 40) || control.localName);
        }
        if (top >= end) break;
      }
      pane.scrollTop = 0;
    }
    return Array.from(covered).filter(([control]) => !clear.has(control)).map(([, what]) => '"' + what + '" rests under the floating corner at every scroll');
  })().then((faults) => (window.__cornerSweep = JSON.stringify(faults)), (error) => (window.__cornerSweep = JSON.stringify(["the sweep failed: " + error])));
  return "started";
})())js";

// Whether the pointer and the eye meet the restart line at its centre and both ends.
constexpr std::string_view kRestartLineOnTop = R"((() => {
  const line = document.querySelector(".shell-session-line");
  if (!line) return "no line";
  const box = line.getBoundingClientRect();
  if (box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight) return "outside the window";
  const y = box.top + box.height / 2;
  const hits = [box.left + 4, box.left + box.width / 2, box.right - 4].map((x) => line.contains(document.elementFromPoint(x, y)));
  return hits.every(Boolean) ? "on top" : "covered";
})())";

// Focuses the form's field at `index` as a user reaching it does, and says whether it and the
// control after it are clear once the page has had a few frames: "clear", "covered: <what>" or "done".
std::string focus_field_script(int index) {
    // Each call does one step, so the caller must poll it. The first call for an index moves the
    // focus and answers "focusing", and later calls find the field focused and measure it. Hidden
    // and disabled controls are left out before indexing, so an index past the last usable field
    // answers "done". The control list also holds buttons, so for the last field the next control
    // may be a button, and with none after it only the field is checked. A control also counts as
    // reached when the hit lands on its label.
    return R"((() => {
  const form = document.querySelector('form[aria-label="Add machine"]');
  if (!form) return "no form";
  const controls = Array.from(form.querySelectorAll("input:not([type=hidden]), select, textarea, button")).filter((control) => !control.disabled && control.getBoundingClientRect().width > 0);
  const fields = controls.filter((control) => control.matches("input, select, textarea"));
  const field = fields[)" + std::to_string(index) + R"(];
  if (!field) return "done";
  if (document.activeElement !== field) { field.focus(); return "focusing"; }
  const next = controls[controls.indexOf(field) + 1];
  for (const control of next ? [field, next] : [field]) {
    const box = control.getBoundingClientRect();
    const y = box.top + box.height / 2;
    const hit = document.elementFromPoint(box.left + box.width / 2, y);
    const reached = hit && (control.contains(hit) || Array.from(control.labels || []).some((label) => label.contains(hit)));
    if (y < 0 || y >= innerHeight || !reached) return "covered: " + (control.getAttribute("aria-label") || control.name || control.tagName) + " under " + (hit ? hit.className : "nothing");
  }
  return "clear";
})())";
}

nlohmann::json measure(DesktopShell& shell) {
    // The measuring script yields an object, and evaluate() hands back text, so the page
    // serialises it first.
    auto text = evaluate(shell, "main", "JSON.stringify(" + std::string(kMeasure) + ")");
    // Parsing runs with exceptions off because evaluate() can answer "<no answer>" or "<error:
    // ...>", which is not JSON and comes back as a discarded value.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json{{"ready", false}, {"error", text}} : parsed;
}

// The page's measure once it stays the same over three reads in a row.
nlohmann::json settled(DesktopShell& shell) {
    // Starts as JSON null, which equals no object measure() returns, so the first read can't count
    // as a repeat.
    nlohmann::json last;
    // Counts repeats, not reads: it is the number of times in a row that a measure equalled the
    // one before it.
    int same = 0;
    // The result of the wait is not used. If the page keeps changing until the patience runs out,
    // the caller gets the last measure taken.
    shell.pump_until_for_testing(
        [&] {
            auto now = measure(shell);
            // Must come before the move below, which empties `now`. Reads A, B, B, B, B give 0, 0,
            // 1, 2, 3, so the wait ends on the fourth equal read, and one differing read starts
            // the count again.
            same = now == last ? same + 1 : 0;
            last = std::move(now);
            return same >= 3;
        },
        testing::kPatience);
    return last;
}

// Whether the button of this text or label is the one the pointer finds at its centre where it
// rests, or, below the page's view (which ends above the floating corner's band), once scrolled just
// into view as the keys or the wheel bring it.
std::string at_rest_script(std::string_view label) {
    // Dumping the label as JSON gives a quoted and escaped literal that is also valid in
    // JavaScript, so a label with quotes can't break the script. The button matches by aria-label
    // or by its whole trimmed text. The view's lower edge is the scroller's top plus its border
    // plus its client height: with 60, 0 and 400 it is 460, so a button ending at 450 stays put
    // and one ending at 480 is scrolled. The class is read as an attribute because an SVG
    // element's className is not a string.
    return "(() => { const wanted = " + nlohmann::json(label).dump() +
           "; const button = Array.from(document.querySelectorAll('.workspace button'))"
           ".find((element) => element.getAttribute('aria-label') === wanted || element.textContent.trim() === wanted);"
           " if (!button) return 'not shown';"
           " const scroller = document.querySelector('.workspace-scroller'); const view = scroller.getBoundingClientRect().top + scroller.clientTop + scroller.clientHeight;"
           " if (button.getBoundingClientRect().bottom > Math.min(innerHeight, view)) button.scrollIntoView({ block: 'nearest' });"
           " const box = button.getBoundingClientRect(); const at = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);"
           " return at === button || button.contains(at) ? 'reached' : 'covered by ' + (at ? at.tagName.toLowerCase() + '.' + (at.getAttribute('class') || '') : 'nothing'); })()";
}

// All page work runs inside one task posted to the shell's loop. It only gathers results into
// locals of the test, which are compared after run() returns, so one run lists the layout faults
// of all the screens instead of stopping at the first.
TEST(DesktopSmallWindow, EveryScreenFitsAndTheRestartLineStandsOverADialog) {
    // A build without the front end embeds a placeholder page and no scripts.
    if (std::ranges::none_of(frontend_asset_bundle().entries(),
                             [](const AssetEntry& entry) { return entry.key.starts_with("/assets/"); }))
        GTEST_SKIP() << "this build embeds no front end";
    // Comes before the shell is built, since the window needs a display to open on.
    testing::ensure_private_display();
    // Ends the test here when DISPLAY is unset, before any window code runs.
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

    ShellHost host;
    host.permit_shell_operation = app_shell_permissions();
    // A path the bundle doesn't hold becomes nullopt. The body is copied into a string, so the
    // asset owns its bytes after the response goes out of scope.
    host.serve_asset = [](std::string_view path) -> std::optional<ShellAsset> {
        auto response = serve_asset(frontend_asset_bundle(), path);
        if (!response) return std::nullopt;
        return ShellAsset{std::string(response->body.begin(), response->body.end()), response->media_type};
    };
    // Each branch answers once and returns, so only a command that matched none of them reaches
    // the reject at the end.
    host.invoke = [](ShellInvocation call, ShellReply reply) {
        // Both commands get the same snapshot, so a refresh leaves the page with the account and
        // machines it started with.
        if (call.command == "bootstrap_workspace" || call.command == "refresh_provider_recovery_state")
            return reply.resolve_json_text(std::string(kSnapshot));
        if (call.command == "read_ombrel_messages_snapshot") return reply.resolve(nlohmann::json{{"conversations", nlohmann::json::array()}});
        if (call.command == "read_identity_documents")
            return reply.resolve_json_text(
                R"({"quarn": {"markdown": "Persona.", "revision": 2, "updatedAt": "2026-12-16T08:00:00Z"},)"
                R"( "user": {"markdown": "", "facts": []}})");
        // These two succeed with JSON null, so they don't add the "not found" error that other
        // commands get.
        if (call.command == "apply_window_chrome" || call.command == "hide_dashboard_webview") return reply.resolve_json_text("null");
        reply.reject("Command " + call.command + " not found");
    };
    // An 800 x 600 screen less the title bar and borders the window keeps on it.
    DesktopShell shell(std::move(host), DesktopShellOptions{.single_instance = false,
                                                            .main_window_width = 790,
                                                            .main_window_height = 544,
                                                            .handle_signals = false,
                                                            .page_bridge = frontend_page_bridge()});
    // Declared outside the callbacks because the posted task fills them by reference and the
    // checks after run() read them.
    std::vector<std::string> faults;
    // Both start empty, which matches neither expected value, so a task that ends before reaching
    // the dialog steps can't pass the last checks.
    std::string restart_line, draft;
    ShellCallbacks callbacks;
    callbacks.setup = [&](Shell&) {
        // The captures by reference hold because the shell and the result variables are locals of
        // the test and outlive the run() call below. The waits inside the task pump the loop
        // themselves, so the page goes on working while the task is in progress.
        shell.post_to_loop([&] {
            const auto nav_keys = [&] {
                // Gives the keys as JSON text, in the order the rail draws them. Before the rail
                // is drawn this is "[]".
                return evaluate(shell, "main",
                                "JSON.stringify(Array.from(document.querySelectorAll('.primary-nav [data-nav-key]'), "
                                "(item) => item.getAttribute('data-nav-key')))");
            };
            // "[]" has two characters, so a size above 2 means at least one item. The test for '['
            // keeps out "<no answer>" and "<error: ...>", which are longer than that but are not a
            // list and would make the parse below throw.
            ASSERT_TRUE(shell.pump_until_for_testing([&] { return nav_keys().size() > 2 && nav_keys().front() == '['; },
                                         testing::kPatience))
                << nav_keys();
            const auto keys = nlohmann::json::parse(nav_keys());
            // A rail with few items would let the loop below pass after checking almost nothing,
            // so at least ten are required.
            ASSERT_GE(keys.size(), 10u) << nav_keys();
            for (const auto& key : keys) {
                const auto name = key.get<std::string>();
                // The key goes into the selector as it is, between double quotes, so a rail key
                // must not hold a quote or a backslash.
                evaluate(shell, "main", "document.querySelector('[data-nav-key=\"" + name + "\"]').click()");
                // Until the page has its scroller and heading, the measure holds neither "active"
                // nor "title", and the defaults keep the wait going. Waiting for the active key
                // stops the previous screen from being measured under this name.
                EXPECT_TRUE(shell.pump_until_for_testing([&] {
                    auto now = measure(shell);
                    return now.value("active", "") == name && !now.value("title", "").empty();
                }, testing::kPatience)) << name;
                // Measured only once it has settled, since answers and errors that arrive after
                // the click can still move the layout.
                const auto laid = settled(shell);
                // Shows that the window really got the width asked for above. A failed measure has
                // no width and gives 0, so it fails here too and isn't taken for a screen with no
                // faults.
                EXPECT_EQ(laid.value("width", 0), 790) << name;
                // A measure without a fault list gives an empty array, so the loop simply does
                // nothing.
                for (const auto& fault : laid.value("faults", nlohmann::json::array()))
                    faults.push_back(laid.value("title", name) + ": " + fault.get<std::string>());
                // Returns "started" at once while the sweep goes on over animation frames. It
                // first sets window.__cornerSweep to null, so the wait below can't pick up the
                // list left by the screen before.
                evaluate(shell, "main", std::string(kCornerSweep));
                std::string swept;
                // The `|| ''` turns the null of a running sweep into empty text. A sweep that
                // found nothing stores "[]", which is not empty, so the wait ends for it as well.
                shell.pump_until_for_testing([&] { return !(swept = evaluate(shell, "main", "window.__cornerSweep || ''")).empty(); }, testing::kPatience);
                // A sweep still running when the patience ends leaves the text empty, and that is
                // turned into a fault of its own.
                auto corner_faults = nlohmann::json::parse(swept.empty() ? "[\"the sweep never ended\"]" : swept, nullptr, false);
                // Text that is not a JSON array, such as "<error: ...>", is listed whole as a
                // single fault, so a failed evaluation is not lost.
                for (const auto& fault : corner_faults.is_array() ? corner_faults : nlohmann::json::array({swept}))
                    faults.push_back(laid.value("title", name) + ": " + fault.get<std::string>());
            }
            // A screen's one action that rests in the corner is in the pointer's reach before any scroll.
            for (const auto& [key, label] : {std::pair{"Pellion", "Send message"}, std::pair{"Memory", "Save Quarn.md"}}) {
                evaluate(shell, "main", std::string("document.querySelector('[data-nav-key=\"") + key + "\"]').click()");
                std::string seen;
                int frames = 0;
                // Needs three good readings in a row, because a button can be reachable for a
                // moment before late content moves it. The readings reached, reached, covered,
                // reached, reached, reached count 1, 2, 0, 1, 2, 3 and end on the sixth.
                shell.pump_until_for_testing([&] {
                    // The script may scroll the page to bring the button into view, so a later
                    // reading starts from where the earlier one left it.
                    seen = evaluate(shell, "main", at_rest_script(label));
                    if (seen != "reached") frames = 0;
                    return seen == "reached" && ++frames >= 3;
                }, testing::kPatience);
                // The last reading goes into the fault, which then names the element found over
                // the button or says the button is not shown.
                if (seen != "reached") faults.push_back(std::string(key) + ": \"" + label + "\" " + seen);
            }

            // Systems' tiles are laid out only near the view: the first one, brought into view, shows its machine whole.
            evaluate(shell, "main", "document.querySelector('[data-nav-key=\"Stack\"]').click()");
            // The scroll is repeated at each reading, since the tile's place can shift while its
            // contents are laid out. The height and both texts are required together, so an empty
            // placeholder box doesn't count as whole.
            EXPECT_TRUE(shell.pump_until_for_testing([&] {
                // "Studio workstation" is the first machine in kSnapshot. Renaming it there means
                // changing it here as well.
                return evaluate(shell, "main",
                                "(() => { const tile = document.querySelector('article.systems-tile'); if (!tile) return 'none';"
                                " tile.scrollIntoView(); const box = tile.getBoundingClientRect();"
                                " return box.height > 100 && tile.innerText.includes('Studio workstation') && tile.innerText.includes('Status Check') ? 'whole' : 'not yet'; })()") ==
                       "whole";
            }, testing::kPatience));

            // Systems' Add machine form filled from its first field: the floating head covers neither
            // the field being typed into nor the next control.
            for (int index = 0;; ++index) {
                std::string seen;
                int frames = 0;
                // An uncovered field takes four readings: "focusing", which sets the count to 0,
                // then "clear" three times. A "covered" reading sets the count back to 0, so a
                // field that is covered only while the page scrolls to it gets time to come clear.
                shell.pump_until_for_testing([&] {
                    seen = evaluate(shell, "main", focus_field_script(index));
                    if (seen == "focusing" || seen.starts_with("covered")) frames = 0;
                    // "done" and "no form" end the wait at once, since more readings are not
                    // needed to settle them.
                    return seen == "done" || seen == "no form" || (seen == "clear" && ++frames >= 3);
                }, testing::kPatience);
                if (seen == "done" || seen == "no form") {
                    // Only "no form" can fail here: the loop must end because the fields ran out,
                    // not because the form was never there or went away.
                    EXPECT_EQ(seen, "done");
                    break;
                }
                // Reached with something other than "clear" only after the patience ran out. The
                // fault is noted and the loop goes on to the next field.
                if (seen != "clear") faults.push_back("Add machine field " + std::to_string(index) + ": " + seen);
                // A bound for a form whose fields never run out: indexes 0 to 21 are tried, 22
                // fields in all.
                if (index > 20) break;
            }

            // A dialog with a draft, then the page's token refused: the line is read over the dialog.
            evaluate(shell, "main", "document.querySelector('[data-nav-key=\"Settings\"]').click()");
            // Each reading looks for the settings row, clicks it if it is there, and then looks
            // for the dialog's text field. The click is repeated because the row may not be drawn
            // yet at the first readings. The wait ends as soon as the field exists.
            EXPECT_TRUE(shell.pump_until_for_testing([&] {
                return evaluate(shell, "main",
                                "(() => { const row = Array.from(document.querySelectorAll('button.settings-row'))"
                                ".find((button) => button.textContent.includes('Local reset')); if (row) row.click();"
                                " return String(Boolean(document.querySelector('[role=dialog] input[type=text]'))); })()") == "true";
            }, testing::kPatience));
            // Calls the value setter of the input prototype, which passes by any value property
            // defined on the element itself, so a front end that tracks its fields that way still
            // sees a change. The input event bubbles so that listeners higher in the tree get it,
            // as they do for typing.
            evaluate(shell, "main",
                     "(() => { const field = document.querySelector('[role=dialog] input[type=text]');"
                     " const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
                     " set.call(field, 'RES'); field.dispatchEvent(new Event('input', { bubbles: true })); })()");
            // The page is told of the refusal by an event dispatched in its own window, so no
            // command has to be refused by the host to bring up the line.
            evaluate(shell, "main",
                     "window.dispatchEvent(new CustomEvent('orvel:session-refused', { detail: { restarted: true } }))");
            // Waits for the line to be drawn above the dialog. The outcome is not checked here but
            // read again just below.
            shell.pump_until_for_testing([&] { return evaluate(shell, "main", std::string(kRestartLineOnTop)) == "on top"; },
                             testing::kPatience);
            // Keeps the script's own word, so a failure shows whether the line was missing,
            // outside the window or covered.
            restart_line = evaluate(shell, "main", std::string(kRestartLineOnTop));
            evaluate(shell, "main", "window.dispatchEvent(new Event('orvel:session-renewed'))");
            // Read after both session events, so it shows that neither the refusal nor the renewal
            // closed the dialog or emptied the field.
            draft = evaluate(shell, "main", "document.querySelector('[role=dialog] input[type=text]').value");
            // Must be the last step, since it lets run() return and the checks below begin.
            shell.request_exit();
        });
    };
    // Blocks while the window is open and returns the exit code. The posted task has filled the
    // results by then.
    EXPECT_EQ(shell.run(std::move(callbacks)), 0);
    // Joins the faults with one on each line, so a failure prints the full list in one message.
    std::string listed;
    for (const auto& fault : faults) listed += "\n  " + fault;
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << listed;
    EXPECT_EQ(restart_line, "on top");
    // The three letters typed into the dialog must come back unchanged.
    EXPECT_EQ(draft, "RES");
}

}  // namespace
}  // namespace orvel::platform
