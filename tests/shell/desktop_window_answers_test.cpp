// The real front end in the desktop window under a private Xvfb, over a core stand-in that answers
// the page's commands as the core does (its events through the shell, its answers held as long as
// a case needs): Runtimes names each machine it could not reach with the core's reason, and the
// planning chat keeps each turn's reply to its own turn, over a reload too.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/asset_bundle.h"
#include "context/frontend_assets.h"
#include "fixtures/private_x_server.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "platform/shell/desktop_shell.h"
#include "shell/app_shell_permissions.h"
#include "shell/desktop_shell_test_support.h"

ORVEL_GUI_LEAK_SUPPRESSIONS()

namespace orvel::platform {
namespace {

using nlohmann::json;

json workspace_snapshot(const json& machines) {
    return json{{"rootPath", "/home/operator/.local/share/com.vaskerune.orvelos/ORVEL_OS"},
                {"folders", json::array()},
                {"account",
                 {{"signedIn", true}, {"accountId", 12}, {"status", "active"}, {"email", "ada@example.org"},
                  {"displayName", "Ada Lovelace"}, {"authorityRevision", 3}}},
                {"provider",
                 {{"configured", true}, {"provider", "OpenAI"}, {"method", "api_key"}, {"status", "verified"},
                  {"assistantAvailable", true}, {"oauthError", nullptr}}},
                {"machines", machines},
                {"agents", json::array()},
                {"projects", json::array()},
                {"receipts", json::array()},
                {"ombrelSync", json::object()}};
}

// The core's side of the page: commands a case answers itself go to `answer`, which says
// whether it took the call; the few every screen asks for have their usual answers; the rest
// are refused as unknown, which each screen shows as its own error.
struct CoreStandIn {
    std::mutex mutex;
    json snapshot = workspace_snapshot(json::array());
    std::function<bool(const ShellInvocation&, const ShellReply&)> answer;
    std::vector<std::string> seen;

    ShellHost host() {
        ShellHost host;
        host.permit_shell_operation = app_shell_permissions();
        host.serve_asset = [](std::string_view path) -> std::optional<ShellAsset> {
            auto response = serve_asset(frontend_asset_bundle(), path);
            if (!response) return std::nullopt;
            return ShellAsset{std::string(response->body.begin(), response->body.end()), response->media_type};
        };
        host.invoke = [this](ShellInvocation call, ShellReply reply) {
            std::function<bool(const ShellInvocation&, const ShellReply&)> own;
            json workspace;
            {
                std::lock_guard lock(mutex);
                seen.push_back(call.command);
                own = answer;
                workspace = snapshot;
            }
            if (own && own(call, reply)) return;
            if (call.command == "bootstrap_workspace" || call.command == "refresh_provider_recovery_state")
                return reply.resolve(workspace);
            if (call.command == "read_ombrel_messages_snapshot")
                return reply.resolve(json{{"conversations", json::array()}});
            if (call.command == "apply_window_chrome" || call.command == "hide_dashboard_webview")
                return reply.resolve_json_text("null");
            reply.reject("Command " + call.command + " not found");
        };
        return host;
    }
};

bool embeds_front_end() {
    return std::ranges::any_of(frontend_asset_bundle().entries(),
                               [](const AssetEntry& entry) { return entry.key.starts_with("/assets/"); });
}

void open_display() {
    testing::ensure_private_display();
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

// Runs `body` on the GTK thread once the main window's page shows its rail.
// The page's storage in a folder of the case's own, so no case reads what another left.
void with_front_end(CoreStandIn& core, const std::function<void(DesktopShell&)>& body) {
    testing::TempFolder folder("orvel-desktop-answers");
    testing::ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", (folder.path() / "data").string());
    environment.set("XDG_CACHE_HOME", (folder.path() / "cache").string());
    DesktopShell shell(core.host(), DesktopShellOptions{.single_instance = false, .handle_signals = false,
                                                        .page_bridge = frontend_page_bridge()});
    ShellCallbacks callbacks;
    callbacks.setup = [&](Shell&) {
        shell.post_to_loop([&] {
            EXPECT_TRUE(shell.pump_until_for_testing(
                [&] { return evaluate(shell, "main", "String(document.querySelectorAll('[data-nav-key]').length > 2)") == "true"; },
                testing::kPatience));
            body(shell);
            shell.request_exit();
        });
    };
    EXPECT_EQ(shell.run(std::move(callbacks)), 0);
}

// The web view inside a window, found among its children.
GtkWidget* web_view_in(GtkWidget* widget) {
    if (std::string_view(G_OBJECT_TYPE_NAME(widget)) == "WebKitWebView") return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* child = children; child && !found; child = child->next) found = web_view_in(GTK_WIDGET(child->data));
    g_list_free(children);
    return found;
}

// A key pressed and released on the main window, handed to GTK as the window system hands it
// one: the window routes it to its focused web view, which gives it to the page.
void press_key(DesktopShell& shell, guint key) {
    (void)shell.with_native_window("main", [&](void* native) {
        GtkWidget* window = GTK_WIDGET(native);
        GtkWidget* view = web_view_in(window);
        ASSERT_TRUE(view) << "no web view in the main window";
        gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
        gtk_widget_grab_focus(view);
        GdkDisplay* display = gtk_widget_get_display(window);
        GdkKeymapKey* entries = nullptr;
        gint count = 0;
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key, &entries, &count);
        for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
            event->key.send_event = TRUE;
            event->key.time = GDK_CURRENT_TIME;
            event->key.keyval = key;
            event->key.hardware_keycode = count > 0 ? static_cast<guint16>(entries[0].keycode) : 0;
            event->key.group = count > 0 ? static_cast<guint8>(entries[0].group) : 0;
            gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
        g_free(entries);
    });
}

// A click of the first button at a point of the main window's page, in the page's pixels.
void click_at(DesktopShell& shell, double x, double y) {
    (void)shell.with_native_window("main", [&](void* native) {
        GtkWidget* view = web_view_in(GTK_WIDGET(native));
        ASSERT_TRUE(view) << "no web view in the main window";
        GdkDisplay* display = gtk_widget_get_display(view);
        for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
            event->button.send_event = TRUE;
            event->button.time = GDK_CURRENT_TIME;
            event->button.x = x;
            event->button.y = y;
            event->button.button = 1;
            gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
    });
}

std::string texts_of(DesktopShell& shell, std::string_view selector) {
    return evaluate(shell, "main",
                    "JSON.stringify(Array.from(document.querySelectorAll(" + json(std::string(selector)).dump() +
                        "), (item) => item.textContent.trim()))");
}

// Twenty saved machines that accept and never speak: each reads as being checked while the core
// asks, then as unreachable with the reason the core gave, whether the core told it by its event
// as it came or only in the survey's answer.
TEST(DesktopWindowAnswers, RuntimesNamesEachUnreachableMachineWithItsReason) {
    if (!embeds_front_end()) GTEST_SKIP() << "this build embeds no front end";
    open_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";

    constexpr int kMachines = 20;
    json machines = json::array();
    for (int n = 1; n <= kMachines; ++n)
        machines.push_back({{"id", "silent-" + std::to_string(n)}, {"name", "Silent box " + std::to_string(n)},
                            {"status", "configured"}, {"role", "Build host"}, {"os", "Ubuntu Server"},
                            {"sshHost", "user@127.0.0." + std::to_string(n)}, {"tags", json::array()}});
    auto reason = [](int n) { return "ssh: connect to host 127.0.0." + std::to_string(n) + " port 22: Connection timed out"; };

    // The core answers with this computer first, and tells it by its event too.
    const json this_computer = {{"id", "local"}, {"label", "This computer"}, {"sshHost", ""}, {"local", true},
                                {"reachable", true}, {"connections", json::array()}};
    CoreStandIn core;
    core.snapshot = workspace_snapshot(machines);
    std::vector<std::pair<json, ShellReply>> surveys;
    core.answer = [&](const ShellInvocation& call, const ShellReply& reply) {
        if (call.command == "pellion_list_sessions") {
            reply.resolve(json::array());
            return true;
        }
        if (call.command != "pellion_runtime_hosts") return false;
        const auto asked = call.args.value("machines", json::array());
        if (asked.empty()) {
            reply.resolve(json::array({this_computer}));
            return true;
        }
        // Held as ssh holds a silent machine.
        std::lock_guard lock(core.mutex);
        surveys.emplace_back(call.args, reply);
        return true;
    };
    auto held_survey = [&]() -> std::optional<std::pair<json, ShellReply>> {
        std::lock_guard lock(core.mutex);
        if (surveys.empty()) return std::nullopt;
        return surveys.back();
    };

    with_front_end(core, [&](DesktopShell& shell) {
        evaluate(shell, "main", "document.querySelector('[data-nav-key=\"Agents\"]').click()");
        ASSERT_TRUE(shell.pump_until_for_testing([&] { return held_survey().has_value(); }, testing::kPatience));
        const auto asking = "ul[aria-label=\"Known machines being checked\"] li";
        std::vector<std::string> checking;
        for (int n = 1; n <= kMachines; ++n)
            checking.push_back("Silent box " + std::to_string(n) + " · user@127.0.0." + std::to_string(n) + " · checking…");
        EXPECT_TRUE(shell.pump_until_for_testing([&] { return texts_of(shell, asking) == json(checking).dump(); }, testing::kPatience))
            << texts_of(shell, asking);

        auto [args, reply] = *held_survey();
        const auto survey_id = args.value("surveyId", "");
        EXPECT_FALSE(survey_id.empty()) << args.dump();
        json answers = json::array();
        for (int n = 1; n <= kMachines; ++n)
            answers.push_back({{"id", "silent-" + std::to_string(n)}, {"label", "Silent box " + std::to_string(n)},
                               {"sshHost", "user@127.0.0." + std::to_string(n)}, {"local", false}, {"reachable", false},
                               {"detail", reason(n)}, {"connections", json::array()}});
        // The first half told one by one as they give up, from a thread of the core; the rest
        // only in the answer.
        std::thread([&] {
            shell.emit("pellion-runtime-host-answered", json{{"surveyId", survey_id}, {"host", this_computer}}.dump());
            for (int n = 0; n < kMachines / 2; ++n)
                shell.emit("pellion-runtime-host-answered", json{{"surveyId", survey_id}, {"host", answers[n]}}.dump());
        }).join();
        std::vector<std::string> unreachable;
        for (int n = 1; n <= kMachines; ++n)
            unreachable.push_back("Silent box " + std::to_string(n) + " · user@127.0.0." + std::to_string(n) +
                                  " is unreachable. " + reason(n) + ".");
        const auto not_reached = "ul[aria-label=\"Unreachable known hosts\"] li";
        const std::vector<std::string> first_half(unreachable.begin(), unreachable.begin() + kMachines / 2);
        EXPECT_TRUE(shell.pump_until_for_testing([&] { return texts_of(shell, not_reached) == json(first_half).dump(); },
                                     testing::kPatience))
            << texts_of(shell, not_reached);
        answers.insert(answers.begin(), this_computer);
        std::thread([&, reply = reply] { reply.resolve(answers); }).join();
        EXPECT_TRUE(shell.pump_until_for_testing([&] { return texts_of(shell, not_reached) == json(unreachable).dump(); },
                                     testing::kPatience))
            << texts_of(shell, not_reached);
        EXPECT_EQ(texts_of(shell, asking), "[]");

        // The list scrolls in a box of its own, which WebKit scrolls from the keys only when the
        // box itself has the focus: clicked, then End pressed as a key of the window, it shows its
        // last machine.
        const auto list = std::string("document.querySelector('ul[aria-label=\"Unreachable known hosts\"]')");
        ASSERT_EQ(evaluate(shell, "main", "String(" + list + ".scrollHeight > " + list + ".clientHeight + 1)"), "true")
            << "the list does not scroll in its box at this size";
        const auto centre = json::parse(evaluate(shell, "main",
            "(() => { " + list + ".scrollIntoView({ block: 'nearest' }); const box = " + list + ".getBoundingClientRect(); return JSON.stringify([box.left + box.width / 2, box.top + box.height / 2]); })()"));
        click_at(shell, centre[0].get<double>(), centre[1].get<double>());
        press_key(shell, GDK_KEY_End);
        EXPECT_TRUE(shell.pump_until_for_testing([&] {
            return evaluate(shell, "main", "String(" + list + ".scrollTop > 0 && " + list + ".scrollTop + " + list +
                                               ".clientHeight >= " + list + ".scrollHeight - 1)") == "true";
        }, testing::kPatience)) << "scrolled to " << evaluate(shell, "main", "String(" + list + ".scrollTop)");
    });
}


// The planning chat's turns as the core runs them: a turn the page asks is held until the case
// answers it; the case streams each turn's events, numbered within it, and the core keeps what
// it streamed for `pellion_native_turn_answer`.
struct PlanningCore {
    struct Turn {
        std::string conversation;
        std::string text;
        int seq = 0;
        bool finished = false;
        std::optional<ShellReply> reply;
    };
    std::mutex mutex;
    std::map<std::string, Turn> turns;
    std::vector<std::string> asked;  // turn ids, in the order the page asked them
    bool forgets = false;            // answers every kept answer as unknown

    bool answer(const ShellInvocation& call, const ShellReply& reply) {
        std::lock_guard lock(mutex);
        if (call.command == "pellion_native_turn") {
            const auto id = call.args.value("turnId", "");
            auto& turn = turns[id];
            turn.conversation = call.args.value("conversationId", "");
            turn.reply = reply;
            asked.push_back(id);
            return true;
        }
        if (call.command == "pellion_native_turn_answer") {
            auto found = turns.find(call.args.value("turnId", ""));
            if (forgets || found == turns.end() || found->second.seq == 0) {
                reply.resolve(json{{"status", "unknown"}});
                return true;
            }
            reply.resolve(json{{"status", found->second.finished ? "finished" : "running"},
                               {"text", found->second.text},
                               {"whole", true},
                               {"seq", found->second.seq}});
            return true;
        }
        return false;
    }
    std::string conversation_of(const std::string& turn) {
        std::lock_guard lock(mutex);
        return turns[turn].conversation;
    }
    std::size_t asked_count() {
        std::lock_guard lock(mutex);
        return asked.size();
    }
    // The turn's next event, as the core emits it; `deliver` false keeps it from every page, as
    // for one sent while the page reloaded.
    void event(DesktopShell& shell, const std::string& turn_id, const std::string& conversation, const std::string& type,
               const std::string& delta = {}, bool deliver = true) {
        json payload;
        {
            std::lock_guard lock(mutex);
            auto& turn = turns[turn_id];
            turn.conversation = conversation;
            turn.text += delta;
            turn.finished = type == "finished";
            payload = {{"conversationId", conversation}, {"turnId", turn_id}, {"seq", ++turn.seq}, {"type", type}};
            if (!delta.empty()) payload["delta"] = delta;
        }
        if (deliver) shell.emit("pellion://conversation", payload.dump());
    }
    void end(const std::string& turn_id) {
        std::optional<ShellReply> reply;
        {
            std::lock_guard lock(mutex);
            reply = turns[turn_id].reply;
        }
        if (reply) std::thread([reply = *reply] { reply.resolve(json{{"ok", true}}); }).join();
    }
};

constexpr std::string_view kReplies =
    "JSON.stringify(Array.from(document.querySelectorAll('.pellion-stream .pellion-message-assistant'), (item) => ({"
    " text: (item.querySelector('.safe-markdown') || item).innerText.replace(/\\s+/g, ' ').trim(),"
    " pending: item.classList.contains('pending'), cutOff: (item.querySelector('.pellion-message-cut-off') || { textContent: '' }).textContent,"
    " plan: Array.from(item.querySelectorAll('button')).some((button) => button.textContent.includes('Save as plan')) })))";

// `location.reload()` only starts the navigation: until the new document commits, scripts still
// run in the old one, whose field and reply look just like the new page's.
void reload_page(DesktopShell& shell) {
    evaluate(shell, "main", "window.orvelPageBeforeReload = true; location.reload()");
    EXPECT_TRUE(shell.pump_until_for_testing(
        [&] { return evaluate(shell, "main", "String(window.orvelPageBeforeReload === true || document.readyState === 'loading')") == "false"; },
        testing::kPatience));
}

void open_pellion(DesktopShell& shell) {
    evaluate(shell, "main", "document.querySelector('[data-nav-key=\"Pellion\"]').click()");
    EXPECT_TRUE(shell.pump_until_for_testing(
        [&] { return evaluate(shell, "main", "String(Boolean(document.querySelector('[aria-label=\"Message Pellion\"]')))") == "true"; },
        testing::kPatience));
}

void ask(DesktopShell& shell, std::string_view text) {
    evaluate(shell, "main",
             "(() => { const field = document.querySelector('[aria-label=\"Message Pellion\"]');"
             " const set = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value').set;"
             " set.call(field, " + json(std::string(text)).dump() + "); field.dispatchEvent(new Event('input', { bubbles: true })); })()");
    EXPECT_TRUE(shell.pump_until_for_testing([&] {
        return evaluate(shell, "main", "(() => { const send = document.querySelector('button.pellion-send');"
                                       " if (!send || send.disabled) return 'waiting'; send.click(); return 'sent'; })()") == "sent";
    }, testing::kPatience));
}

json replies(DesktopShell& shell) {
    auto parsed = json::parse(evaluate(shell, "main", std::string(kReplies)), nullptr, false);
    return parsed.is_discarded() ? json::array() : parsed;
}

std::string pieces(std::string_view tag, int count) {
    std::string text;
    for (int n = 0; n < count; ++n) text += std::string(tag) + std::to_string(100 + n) + " ";
    return text;
}

// Another turn of the same conversation streams at once (asked by another page, or by a call
// straight to the core): its pieces never reach this page's reply, which ends with its own
// answer whole and says nothing closed.
TEST(DesktopWindowAnswers, APlanningReplyTakesOnlyItsOwnTurnsPieces) {
    if (!embeds_front_end()) GTEST_SKIP() << "this build embeds no front end";
    open_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";

    CoreStandIn core;
    PlanningCore planning;
    core.answer = [&](const ShellInvocation& call, const ShellReply& reply) { return planning.answer(call, reply); };
    with_front_end(core, [&](DesktopShell& shell) {
        open_pellion(shell);
        ask(shell, "Plan the rollout");
        ASSERT_TRUE(shell.pump_until_for_testing([&] { return planning.asked_count() == 1; }, testing::kPatience)) << json(core.seen).dump();
        const auto mine = planning.asked.front();
        const auto conversation = planning.conversation_of(mine);
        const std::string other = "turn-of-another-page";
        planning.event(shell, mine, conversation, "started");
        planning.event(shell, other, conversation, "started");
        for (int n = 0; n < 40; ++n) {
            planning.event(shell, mine, conversation, "delta", "m" + std::to_string(100 + n) + " ");
            planning.event(shell, other, conversation, "delta", "o" + std::to_string(100 + n) + " ");
        }
        planning.event(shell, other, conversation, "finished");
        planning.event(shell, mine, conversation, "finished");
        planning.end(mine);
        const auto whole = pieces("m", 40);
        const json expected = json::array({{{"text", whole.substr(0, whole.size() - 1)}, {"pending", false}, {"cutOff", ""}, {"plan", true}}});
        EXPECT_TRUE(shell.pump_until_for_testing([&] { return replies(shell) == expected; }, testing::kPatience)) << replies(shell).dump();
        EXPECT_EQ(evaluate(shell, "main", "document.querySelector('.pellion-stream').innerText.includes('closed')"), "false");
    });
}

// A reload while the answer streams: the pieces sent meanwhile reach no page, and the reloaded
// page collects the rest from the core; where the core has nothing of it, the reply says it was
// cut off and offers no plan.
void reload_mid_answer(bool core_keeps) {
    {
        CoreStandIn core;
        PlanningCore planning;
        core.answer = [&](const ShellInvocation& call, const ShellReply& reply) { return planning.answer(call, reply); };
        with_front_end(core, [&](DesktopShell& shell) {
            open_pellion(shell);
            ask(shell, "Plan the rollout");
            ASSERT_TRUE(shell.pump_until_for_testing([&] { return planning.asked_count() == 1; }, testing::kPatience));
            const auto mine = planning.asked.front();
            const auto conversation = planning.conversation_of(mine);
            planning.event(shell, mine, conversation, "started");
            for (int n = 0; n < 20; ++n) planning.event(shell, mine, conversation, "delta", "r" + std::to_string(100 + n) + " ");
            const auto shown = pieces("r", 20);
            ASSERT_TRUE(shell.pump_until_for_testing([&] {
                auto now = replies(shell);
                return now.size() == 1 && now[0].value("text", "") == shown.substr(0, shown.size() - 1);
            }, testing::kPatience)) << replies(shell).dump();

            reload_page(shell);
            for (int n = 20; n < 40; ++n)
                planning.event(shell, mine, conversation, "delta", "r" + std::to_string(100 + n) + " ", false);
            planning.event(shell, mine, conversation, "finished", {}, false);
            if (!core_keeps) {
                std::lock_guard lock(planning.mutex);
                planning.forgets = true;
            }
            // The old page's call ends after it went: it settles nothing in the new page.
            planning.end(mine);
            open_pellion(shell);
            const auto whole = pieces("r", 40);
            const json expected =
                core_keeps ? json::array({{{"text", whole.substr(0, whole.size() - 1)}, {"pending", false}, {"cutOff", ""}, {"plan", true}}})
                           : json::array({{{"text", shown.substr(0, shown.size() - 1)},
                                           {"pending", false},
                                           {"cutOff", "This reply was cut off before its end."},
                                           {"plan", false}}});
            EXPECT_TRUE(shell.pump_until_for_testing([&] { return replies(shell) == expected; }, testing::kPatience))
                << replies(shell).dump();
        });
    }
}

TEST(DesktopWindowAnswers, AReloadMidAnswerCollectsTheRestTheCoreKept) {
    if (!embeds_front_end()) GTEST_SKIP() << "this build embeds no front end";
    open_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    reload_mid_answer(true);
}

TEST(DesktopWindowAnswers, AReloadMidAnswerTheCoreHasNothingOfSaysItWasCutOff) {
    if (!embeds_front_end()) GTEST_SKIP() << "this build embeds no front end";
    open_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    reload_mid_answer(false);
}

// No event of the turn reaches the page, as over a stream that ended without the page noticing:
// the page asks the core how the turn stands, once its call is answered or, with the call still
// out, once the turn goes unheard of for a while, and ends the reply whole.
TEST(DesktopWindowAnswers, ATurnNoEventOfWhichCameIsCollectedFromTheCore) {
    if (!embeds_front_end()) GTEST_SKIP() << "this build embeds no front end";
    open_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";
    for (const bool call_answered : {true, false}) {
        SCOPED_TRACE(call_answered ? "its call answered" : "its call still out");
        CoreStandIn core;
        PlanningCore planning;
        core.answer = [&](const ShellInvocation& call, const ShellReply& reply) { return planning.answer(call, reply); };
        with_front_end(core, [&](DesktopShell& shell) {
            open_pellion(shell);
            ask(shell, "Plan the rollout");
            ASSERT_TRUE(shell.pump_until_for_testing([&] { return planning.asked_count() == 1; }, testing::kPatience));
            const auto mine = planning.asked.front();
            const auto conversation = planning.conversation_of(mine);
            planning.event(shell, mine, conversation, "started", {}, false);
            for (int n = 0; n < 10; ++n)
                planning.event(shell, mine, conversation, "delta", "s" + std::to_string(100 + n) + " ", false);
            planning.event(shell, mine, conversation, "finished", {}, false);
            if (call_answered) planning.end(mine);
            const auto whole = pieces("s", 10);
            const json expected = json::array({{{"text", whole.substr(0, whole.size() - 1)}, {"pending", false}, {"cutOff", ""}, {"plan", true}}});
            EXPECT_TRUE(shell.pump_until_for_testing([&] { return replies(shell) == expected; }, testing::kPatience)) << replies(shell).dump();
            // It takes the next message once it has drawn the reply ended.
            EXPECT_TRUE(shell.pump_until_for_testing([&] {
                return evaluate(shell, "main",
                                "String(document.querySelector('[aria-label=\"Message Pellion\"]').disabled ||"
                                " document.querySelector('.pellion-composer-hint').textContent.includes('still answering'))") ==
                       "false";
            }, testing::kPatience));
            if (!call_answered) planning.end(mine);
        });
    }
}

// What the page's box holds and what it says under it.
json composer_state(DesktopShell& shell) {
    auto parsed = json::parse(evaluate(shell, "main",
                                       "JSON.stringify({ box: document.querySelector('[aria-label=\"Message Pellion\"]').value,"
                                       " hint: document.querySelector('.pellion-composer-hint').textContent })"),
                              nullptr, false);
    return parsed.is_discarded() ? json::object() : parsed;
}

// The one window, pressed as the user presses, on a reply it follows (the page was reloaded while
// it ran): Enter while the reply runs leaves the message in the box with the reason it was not
// sent, and asks the core nothing; once the reply ends the same key sends it.
TEST(DesktopWindowAnswers, EnterWhileTheReplyRunsKeepsTheMessageSayingWhyAndSendsItOnceTheReplyEnds) {
    if (!embeds_front_end()) GTEST_SKIP() << "this build embeds no front end";
    open_display();
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display and Xvfb could not be started";

    CoreStandIn core;
    PlanningCore planning;
    core.answer = [&](const ShellInvocation& call, const ShellReply& reply) { return planning.answer(call, reply); };
    with_front_end(core, [&](DesktopShell& shell) {
        open_pellion(shell);
        ask(shell, "Plan the rollout");
        ASSERT_TRUE(shell.pump_until_for_testing([&] { return planning.asked_count() == 1; }, testing::kPatience));
        const auto mine = planning.asked.front();
        const auto conversation = planning.conversation_of(mine);
        planning.event(shell, mine, conversation, "started");
        planning.event(shell, mine, conversation, "delta", "r100 ");
        ASSERT_TRUE(shell.pump_until_for_testing([&] {
            auto now = replies(shell);
            return now.size() == 1 && now[0].value("pending", false) && now[0].value("text", "") == "r100";
        }, testing::kPatience)) << replies(shell).dump();
        reload_page(shell);
        planning.end(mine);
        open_pellion(shell);
        ASSERT_TRUE(shell.pump_until_for_testing([&] {
            auto now = replies(shell);
            return now.size() == 1 && now[0].value("pending", false);
        }, testing::kPatience)) << replies(shell).dump();

        evaluate(shell, "main",
                 "(() => { const field = document.querySelector('[aria-label=\"Message Pellion\"]');"
                 " const set = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value').set;"
                 " set.call(field, 'Plan the printers'); field.dispatchEvent(new Event('input', { bubbles: true }));"
                 " field.focus(); })()");
        const json waiting{{"box", "Plan the printers"}, {"hint", "Pellion is still answering. Send once the reply ends."}};
        ASSERT_TRUE(shell.pump_until_for_testing([&] { return composer_state(shell) == waiting; }, testing::kPatience)) << composer_state(shell).dump();
        press_key(shell, GDK_KEY_Return);
        // Given the time a press takes to be handled, nothing more comes of it.
        shell.pump_until_for_testing([] { return false; }, std::chrono::milliseconds(1500));
        EXPECT_EQ(composer_state(shell), waiting);
        EXPECT_EQ(planning.asked_count(), 1U);

        planning.event(shell, mine, conversation, "finished");
        // The press stays said as not sent once the reply ends, until the same key sends it.
        ASSERT_TRUE(shell.pump_until_for_testing([&] {
            return composer_state(shell).value("hint", "") ==
                   "Not sent: Pellion was still answering when you pressed. Press Enter to send it now.";
        }, testing::kPatience)) << composer_state(shell).dump();
        press_key(shell, GDK_KEY_Return);
        EXPECT_TRUE(shell.pump_until_for_testing([&] { return planning.asked_count() == 2; }, testing::kPatience)) << json(core.seen).dump();
        EXPECT_TRUE(shell.pump_until_for_testing([&] { return composer_state(shell).value("box", "?").empty(); }, testing::kPatience))
            << composer_state(shell).dump();
        EXPECT_NE(texts_of(shell, ".pellion-stream .pellion-message-user").find("Plan the printers"), std::string::npos);
    });
}

}  // namespace
}  // namespace orvel::platform
