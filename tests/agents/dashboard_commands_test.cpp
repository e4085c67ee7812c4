// save_dashboard, the route notes and probe, route repair's refusals, and the
// dashboard windows and views through the command dispatcher, on a temporary
// workspace, with loopback dashboards and a shell that records what it is asked.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agents/dashboard_route.h"
#include "commands/agents/dashboard_commands.h"
#include "commands/fake_command_shell.h"
#include "core/sha256.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/workspace_template.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

using nlohmann::json;

// Windows and views by label, with every call in order.
class RecordingDashboardShell : public testing::FakeCommandShell {
public:
    bool shows_dashboards() const override { return true; }
    bool has_dashboard_window(std::string_view label) override { return windows.contains(std::string(label)); }
    Status open_dashboard_window(std::string label, std::string url, std::string title,
                                 platform::WindowGeometry geometry) override {
        calls.push_back("open " + label + " " + url + " " + title + " " + std::to_string(geometry.width) + "x" +
                        std::to_string(geometry.height) + " min " + std::to_string(geometry.min_width) + "x" +
                        std::to_string(geometry.min_height));
        windows[label] = url;
        return {};
    }
    Status navigate_dashboard_window(std::string_view label, std::string url) override {
        calls.push_back("navigate window " + std::string(label) + " " + url);
        windows[std::string(label)] = url;
        return {};
    }
    Status focus_dashboard_window(std::string_view label) override {
        calls.push_back("focus " + std::string(label));
        return {};
    }
    bool has_main_window() override { return main_window; }
    bool has_dashboard_view(std::string_view label) override { return views.contains(std::string(label)); }
    Status create_dashboard_view(std::string label, std::string url, platform::ViewBounds bounds) override {
        calls.push_back("create " + label + " " + url + " " + text(bounds));
        views[label] = {url, bounds, true};
        return {};
    }
    Status place_dashboard_view(std::string_view label, platform::ViewBounds bounds) override {
        calls.push_back("place " + std::string(label) + " " + text(bounds));
        views[std::string(label)].bounds = bounds;
        return {};
    }
    Status navigate_dashboard_view(std::string_view label, std::string url) override {
        calls.push_back("navigate view " + std::string(label) + " " + url);
        views[std::string(label)].url = url;
        return {};
    }
    Status show_dashboard_view(std::string_view label) override {
        calls.push_back("show " + std::string(label));
        views[std::string(label)].visible = true;
        return {};
    }
    Status hide_dashboard_view(std::string_view label) override {
        calls.push_back("hide " + std::string(label));
        if (hide_failure) return fail(*hide_failure);
        views[std::string(label)].visible = false;
        return {};
    }

    static std::string text(const platform::ViewBounds& b) {
        std::ostringstream out;
        out << b.x << "," << b.y << " " << b.width << "x" << b.height;
        return out.str();
    }
    struct View {
        std::string url;
        platform::ViewBounds bounds;
        bool visible = false;
    };
    std::map<std::string, std::string> windows;
    std::map<std::string, View> views;
    std::vector<std::string> calls;
    bool main_window = true;
    std::optional<std::string> hide_failure;
};

struct DashboardHarness {
    StateRegistry states;
    RecordingDashboardShell shell;
    testing::ReplyLog replies;
    CommandRuntime runtime{2, 2};
    CommandDispatcher dispatcher{CommandServices{states, shell, runtime}, CommandTable::standard()};

    CommandReply call(std::string_view name, const json& arguments) {
        auto before = replies.entries().size();
        dispatcher.dispatch(name, arguments.dump(), "main", replies.callback(std::string(name)));
        replies.wait_for(before + 1, std::chrono::seconds(60));
        return replies.entries().at(before).reply;
    }
};

class Dashboards : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(workspace());
        const auto initialized = testing::initialize_test_workspace(workspace());
        ASSERT_TRUE(initialized.has_value()) << initialized.error();
        set_dashboard_probe_limits_for_testing({2, std::chrono::milliseconds{1'000}, std::chrono::milliseconds{20}});
    }
    void TearDown() override { set_dashboard_probe_limits_for_testing({}); }

    std::filesystem::path workspace() const { return folder_.path() / "workspace"; }
    WorkspaceDatabase db() { return open_workspace_db(workspace()).value(); }

    json call_ok(std::string_view name, const json& arguments) {
        const auto reply = harness_.call(name, arguments);
        EXPECT_FALSE(reply.is_error) << name << ": " << reply.json;
        return reply.is_error ? json() : json::parse(reply.json);
    }
    std::string call_error(std::string_view name, const json& arguments) {
        return testing::rejection_text(harness_.call(name, arguments));
    }
    json save(json input) { return call_ok("save_dashboard", {{"input", std::move(input)}}); }
    std::int64_t count(const std::string& table) {
        return db().query_scalar<std::int64_t>("SELECT count(*) FROM " + table).value();
    }
    void insert_machine(const std::string& id, const char* ssh_host) {
        ASSERT_TRUE(db().run("INSERT INTO machines (id, name, role, os, ssh_host, sudo_access, tags_json, status, "
                             "updated_at) VALUES (?, 'Box', 'worker', 'linux', ?, 0, '[]', 'configured', 't')",
                             id, ssh_host ? std::optional<std::string>(ssh_host) : std::nullopt)
                        .has_value());
    }

    testing::TempFolder folder_{"orvel-dashboards"};
    testing::ScopedEnvironment environment_{"ORVEL_OS_WORKSPACE_ROOT", (folder_.path() / "workspace").string()};
    DashboardHarness harness_;
};

json find_dashboard(const json& snapshot, const std::string& id) {
    for (const auto& dashboard : snapshot["dashboards"])
        if (dashboard["id"] == id) return dashboard;
    return nullptr;
}

TEST_F(Dashboards, SaveCleansTheInputAndReplacesAWholeRow) {
    const auto receipts = count("receipts");
    auto first = save({{"name", " Zed "}, {"runtime", "Hermes"}, {"url", " http://a:1/ "}, {"routeMode", "direct"}});
    auto second = save({{"name", "Zed"}, {"runtime", "Hermes"}, {"url", "plain words"}, {"routeMode", "direct"},
                        {"hostId", "   "}, {"source", nullptr}});
    ASSERT_EQ(first["dashboards"].size(), 1u);
    ASSERT_EQ(second["dashboards"].size(), 2u);
    const std::regex generated("dashboard-[0-9a-f]{32}");
    for (const auto& dashboard : second["dashboards"]) {
        EXPECT_TRUE(std::regex_match(dashboard["id"].get<std::string>(), generated)) << dashboard;
        EXPECT_EQ(dashboard["source"], "manual");
        EXPECT_EQ(dashboard["status"], "saved");
        EXPECT_TRUE(dashboard["hostId"].is_null());
    }
    // By name, then URL: "http://a:1/" before "plain words"; stored trimmed.
    EXPECT_EQ(second["dashboards"][0]["url"], "http://a:1/");
    EXPECT_EQ(second["dashboards"][0]["name"], "Zed");
    EXPECT_EQ(second["dashboards"][1]["url"], "plain words");

    // A repair's status and notes are replaced by the next save.
    const auto id = second["dashboards"][0]["id"].get<std::string>();
    ASSERT_TRUE(db().run("UPDATE dashboards SET status = 'session tunnel active', source = 'manual\nroute_x=1' "
                         "WHERE id = ?",
                         id)
                    .has_value());
    auto replaced = save({{"id", id}, {"name", "Alpha"}, {"runtime", " R "}, {"url", "http://b:2/"},
                          {"routeMode", " needs-tunnel "}, {"hostId", " machine-1 "}, {"source", "  scan  "}});
    const auto row = find_dashboard(replaced, id);
    EXPECT_EQ(row["name"], "Alpha");
    EXPECT_EQ(row["runtime"], "R");
    EXPECT_EQ(row["url"], "http://b:2/");
    EXPECT_EQ(row["routeMode"], "needs-tunnel");
    EXPECT_EQ(row["hostId"], "machine-1");
    EXPECT_EQ(row["source"], "scan");
    EXPECT_EQ(row["status"], "saved");
    EXPECT_EQ(replaced["dashboards"].size(), 2u);

    // An empty id is an id like any other.
    auto empty_id = save({{"id", ""}, {"name", "E"}, {"runtime", "x"}, {"url", "http://c/"}, {"routeMode", ""}});
    EXPECT_FALSE(find_dashboard(empty_id, "").is_null());
    EXPECT_EQ(count("receipts"), receipts);
}

TEST_F(Dashboards, SaveRefusesABlankUrlAndAnIncompleteInputWritingNothing) {
    struct Case {
        json input;
        std::string error_part;
    };
    const std::vector<Case> cases{
        {{{"name", "A"}, {"runtime", "x"}, {"url", "   "}, {"routeMode", "direct"}}, "Dashboard URL is required."},
        {{{"name", "A"}, {"runtime", "x"}, {"url", "http://a/"}, {"route_mode", "direct"}},
         "missing field `routeMode`"},
        {{{"name", "A"}, {"runtime", "x"}, {"url", 7}, {"routeMode", "direct"}}, "invalid type: integer `7`"},
        {{{"name", "A"}, {"runtime", "x"}, {"url", "http://a/"}, {"routeMode", "direct"}, {"hostId", 1}},
         "invalid type"},
    };
    for (const auto& c : cases) {
        const auto error = call_error("save_dashboard", {{"input", c.input}});
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.input << " -> " << error;
    }
    EXPECT_EQ(count("dashboards"), 0);
}

TEST(DashboardRouteNotes, AccumulateAndKeepTheFirstOriginalUrl) {
    DashboardRoute first{"http://127.0.0.1:4000/", "session-tunnel", "s", "127.0.0.1:80", "", ""};
    const auto once = compose_route_source("  manual \n", "http://h/", first);
    EXPECT_EQ(once, "manual\nroute_original_url=http://h/\nroute_local_url=http://127.0.0.1:4000/\n"
                    "route_remote_target=127.0.0.1:80");
    DashboardRoute second{"http://127.0.0.1:4001/", "tailscale-setup-required", "s", "127.0.0.1:80", "", " k=v "};
    const auto twice = compose_route_source(once, "http://other/", second);
    EXPECT_EQ(twice, once + "\nroute_original_url=http://other/\nroute_local_url=http://127.0.0.1:4001/\n"
                            "route_remote_target=127.0.0.1:80\nk=v");
    EXPECT_EQ(read_route_original_url(twice), "http://h/");
    EXPECT_EQ(compose_route_source("", "o", first).substr(0, 21), "route_original_url=o\n");

    const std::vector<std::pair<std::string, std::optional<std::string>>> reads{
        {"manual", std::nullopt},
        {"  route_original_url=  http://a/  \nroute_original_url=http://b/", "http://a/"},
        {"route_original_url=\nroute_original_url=http://b/", std::nullopt},
        {"x route_original_url=http://a/", std::nullopt},
    };
    for (const auto& [source, expected] : reads) EXPECT_EQ(read_route_original_url(source), expected) << source;
}

TEST(DashboardProbe, AnswersBelow500CountAndServerErrorsAreRetried) {
    testing::LoopbackHttpServer server;
    server.on("GET", "/missing", testing::LoopbackResponse::text(404, "no"));
    server.on("GET", "/broken", testing::LoopbackResponse::text(502, "bad gateway"));
    server.on("GET", "/slow", [](const testing::RecordedRequest&) {
        auto answer = testing::LoopbackResponse::text(200, "late");
        answer.delay = std::chrono::milliseconds{1'500};
        return answer;
    });
    const DashboardProbeLimits limits{8, std::chrono::milliseconds{400}, std::chrono::milliseconds{10}};
    EXPECT_TRUE(probe_dashboard_url(server.base_url() + "/missing", limits));
    EXPECT_EQ(server.request_count(), 1u);
    server.clear_requests();
    EXPECT_FALSE(probe_dashboard_url(server.base_url() + "/broken", limits));
    EXPECT_EQ(server.request_count(), 8u);
    // Each attempt is bounded: a stalled answer is a failed attempt.
    server.clear_requests();
    EXPECT_FALSE(probe_dashboard_url(server.base_url() + "/slow", {2, std::chrono::milliseconds{300}, {}}));
    EXPECT_EQ(server.request_count(), 2u);
    server.stop();
    EXPECT_FALSE(probe_dashboard_url(server.base_url() + "/missing", {2, std::chrono::milliseconds{300}, {}}));
}

TEST_F(Dashboards, RouteRepairRefusesBeforeReachingAnyMachine) {
    insert_machine("machine-bare", nullptr);
    insert_machine("machine-opt", "-oProxyCommand=x");
    struct Case {
        std::string mode;
        std::optional<std::string> host;
        std::string error;
    };
    const std::vector<Case> cases{
        {"direct", "machine-bare", "This dashboard does not currently require route repair."},
        {"tailscale", "machine-bare", "This dashboard does not currently require route repair."},
        {"Needs-Tunnel", "machine-bare", "This dashboard does not currently require route repair."},
        {"needs-tunnel", std::nullopt, "Dashboard must be linked to a machine before ORVEL can resolve its route."},
        {"tunneled", "   ", "Dashboard must be linked to a machine before ORVEL can resolve its route."},
        {"session-tunnel", "machine-gone", "Unknown dashboard host id: machine-gone"},
        {"tailscale-setup-required", "machine-bare", "Machine must have an SSH target before ORVEL can open a tunnel."},
        {"tailscale-operator-required", "machine-opt",
         "SSH target cannot start with an option. Use a host alias from your SSH config."},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto id = "dash-" + std::to_string(n++);
        ASSERT_TRUE(db().run("INSERT INTO dashboards (id, name, runtime, host_id, url, route_mode, source, status, "
                             "updated_at) VALUES (?, 'D', 'r', ?, 'http://10.0.0.5:3000/', ?, 'manual', 'saved', 't')",
                             id, c.host, c.mode)
                        .has_value());
        EXPECT_EQ(call_error("resolve_dashboard_route", {{"dashboardId", id}, {"forceSessionTunnel", true}}), c.error)
            << c.mode;
    }
    EXPECT_EQ(call_error("resolve_dashboard_route", {{"dashboardId", "dash-none"}}), "Unknown dashboard id: dash-none");
    EXPECT_EQ(count("receipts"), 0);
}

TEST_F(Dashboards, WindowsAreLabelledByIdOrTitleAndUrlAndReusedWhenOpenedAgain) {
    const auto first = call_ok("open_dashboard_window", {{"url", " http://192.168.1.20:9119/config "}, {"title", " "}});
    EXPECT_EQ(first["action"], "opened");
    EXPECT_EQ(first["title"], "192.168.1.20");
    EXPECT_EQ(first["label"], dashboard_window_label(std::nullopt, "192.168.1.20", "http://192.168.1.20:9119/config"));
    EXPECT_EQ(first["label"], "dashboard-" + sha256_hex("192.168.1.20:http://192.168.1.20:9119/config").substr(0, 12));
    EXPECT_TRUE(first["routeMode"].is_null());
    std::vector<std::string> keys;
    const auto ordered = nlohmann::ordered_json::parse(
        harness_.call("open_dashboard_window", {{"url", "http://192.168.1.20:9119/config"}, {"title", ""}}).json);
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "action", "label", "title", "url", "routeMode"}));
    ASSERT_FALSE(harness_.shell.calls.empty());
    EXPECT_EQ(harness_.shell.calls.front(), "open " + first["label"].get<std::string>() +
                                               " http://192.168.1.20:9119/config ORVEL Dashboard - 192.168.1.20 "
                                               "1240x820 min 900x620");
    const auto again = call_ok("open_dashboard_window", {{"url", "http://192.168.1.20:9119/config"}, {"title", ""}});
    EXPECT_EQ(harness_.shell.calls.back(), "focus " + first["label"].get<std::string>());
    EXPECT_EQ(again["action"], "focused");
    EXPECT_EQ(again["label"], first["label"]);

    // A window of another dashboard, or under another title, is a window of its own.
    EXPECT_NE(call_ok("open_dashboard_window", {{"url", "http://192.168.1.20:9119/config"}, {"title", "Hermes"}})["label"],
              first["label"]);
    // An id of spaces is no id: nothing is looked up (this id names no dashboard).
    const auto spaces =
        call_ok("open_dashboard_window", {{"url", "http://192.168.1.20:9119/config"}, {"title", ""}, {"dashboardId", "  "}});
    EXPECT_EQ(spaces["action"], "focused");

    for (const auto& [command, text] : {std::pair{"open_dashboard_window", "Dashboard windows only support HTTP and HTTPS URLs."},
                                        std::pair{"mount_dashboard_webview", "Dashboard surfaces only support HTTP and HTTPS URLs."}}) {
        json arguments{{"url", "ftp://files.example/pub"}, {"title", "x"}};
        if (std::string(command) == "mount_dashboard_webview")
            arguments["bounds"] = {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}};
        EXPECT_EQ(call_error(command, arguments), text);
        arguments["url"] = "http://[bad";
        EXPECT_EQ(call_error(command, arguments).rfind("Dashboard URL is invalid: ", 0), 0u);
    }
}

TEST_F(Dashboards, PreparationShowsTheFirstUrlThatAnswersBeforeAnyTunnel) {
    testing::LoopbackHttpServer live;
    const auto dead = [] {
        testing::LoopbackHttpServer gone;
        auto url = gone.base_url() + "/";
        gone.stop();
        return url;
    }();
    insert_machine("machine-bare", nullptr);
    const auto add = [this](const std::string& id, const std::string& url, const std::string& source,
                            std::optional<std::string> host) {
        ASSERT_TRUE(db().run("INSERT INTO dashboards (id, name, runtime, host_id, url, route_mode, source, status, "
                             "updated_at) VALUES (?, ?, 'r', ?, ?, 'session-tunnel', ?, 'saved', 't')",
                             id, id, host, url, source)
                        .has_value());
    };
    add("stored-live", live.base_url() + "/", "manual", std::nullopt);
    add("given-live", dead, "manual", std::nullopt);
    add("original-live", dead, "manual\nroute_original_url=" + live.base_url() + "/o", std::nullopt);
    add("no-machine", dead, "manual", "machine-gone");
    add("no-target", dead, "manual", "machine-bare");
    const auto receipts = count("receipts");

    struct Case {
        std::string id;
        std::string given;
        std::string shown_or_error;
    };
    const std::vector<Case> cases{
        {"stored-live", "http://elsewhere.invalid/", live.base_url() + "/"},
        {"given-live", live.base_url() + "/g", live.base_url() + "/g"},
        {"original-live", dead, live.base_url() + "/o"},
        {"no-machine", dead, "Dashboard is unreachable and is not linked to a paired machine for route repair."},
        {"no-target", dead, "Dashboard is unreachable and its machine does not have an SSH target."},
        {" missing ", dead, "Unknown dashboard id: missing"},
    };
    for (const auto& c : cases) {
        auto prepared = prepare_dashboard_window(c.given, " " + c.id + " ");
        if (prepared) {
            EXPECT_EQ(prepared->first, c.shown_or_error) << c.id;
            EXPECT_FALSE(prepared->second.has_value()) << c.id;
        } else {
            EXPECT_EQ(prepared.error(), c.shown_or_error) << c.id;
        }
    }
    // A stored URL that is not live is left as it was: only a tunnel rewrites it.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT url FROM dashboards WHERE id = 'original-live'").value(), dead);
    EXPECT_EQ(count("receipts"), receipts);
    const auto opened = call_ok("open_dashboard_window",
                                {{"url", dead}, {"title", "T"}, {"dashboardId", "original-live"}});
    EXPECT_EQ(opened["url"], live.base_url() + "/o");
    EXPECT_TRUE(opened["routeMode"].is_null());
}

TEST_F(Dashboards, ViewsAreClampedHiddenAndRemountedWithoutReload) {
    testing::LoopbackHttpServer a_server, b_server;
    const json bounds{{"x", -10}, {"y", 20}, {"width", 0}, {"height", 1e300}};
    const auto a = call_ok("mount_dashboard_webview",
                           {{"url", a_server.base_url() + "/"}, {"title", "A"}, {"bounds", bounds}});
    EXPECT_EQ(a["action"], "created");
    const auto a_label = a["label"].get<std::string>();
    EXPECT_EQ(harness_.shell.calls.back(), "create " + a_label + " " + a_server.base_url() + "/ 0,20 1x32767");
    const auto b = call_ok("mount_dashboard_webview",
                           {{"url", b_server.base_url() + "/"}, {"title", "B"},
                            {"bounds", {{"x", 1}, {"y", 2}, {"width", 300}, {"height", 300.5}}}});
    const auto b_label = b["label"].get<std::string>();
    EXPECT_FALSE(harness_.shell.views[a_label].visible);
    EXPECT_TRUE(harness_.shell.views[b_label].visible);
    harness_.shell.calls.clear();
    const auto again = call_ok("mount_dashboard_webview",
                               {{"url", a_server.base_url() + "/"}, {"title", "A"},
                                {"bounds", {{"x", 5}, {"y", 6}, {"width", 7}, {"height", 8}}}});
    EXPECT_EQ(again["action"], "mounted");
    EXPECT_EQ(harness_.shell.calls,
              (std::vector<std::string>{"hide " + b_label, "place " + a_label + " 5,6 7x8", "show " + a_label}));
    EXPECT_TRUE(harness_.shell.views[a_label].visible);
    EXPECT_FALSE(harness_.shell.views[b_label].visible);

    harness_.shell.hide_failure = "gone";
    const auto failed = call_error("mount_dashboard_webview", {{"url", b_server.base_url() + "/"}, {"title", "B"},
                                                               {"bounds", bounds}});
    EXPECT_EQ(failed, "Unable to hide dashboard surface " + a_label + ": gone");
    harness_.shell.hide_failure.reset();
    const auto hidden = call_ok("hide_dashboard_webview", json::object());
    EXPECT_EQ(hidden["action"], "hidden");
    EXPECT_EQ(hidden["labels"].size(), 2u);
    EXPECT_FALSE(harness_.shell.views[a_label].visible);

    harness_.shell.main_window = false;
    EXPECT_EQ(call_error("mount_dashboard_webview", {{"url", a_server.base_url() + "/"}, {"title", "A"},
                                                     {"bounds", bounds}}),
              "ORVEL main window is not available.");
}

// The labels of mounted surfaces are kept for the life of the process, so the
// answer before any mount is read in a fresh one.
TEST(DashboardViewsWithoutWindows, AreRefusedAndNothingIsHidden) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing::CommandHarness fresh;
            const auto hidden = fresh.call("hide_dashboard_webview");
            std::fprintf(stderr, "%s\n", hidden.json.c_str());
            std::exit(hidden.json == R"({"ok":true,"action":"hidden","labels":[]})" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    testing::CommandHarness harness;
    const auto refusal = testing::FakeCommandShell().dashboard_refusal();
    EXPECT_EQ(testing::rejection_text(harness.call("open_dashboard_window", R"({"url":"http://a/","title":"t"})")),
              refusal);
    EXPECT_EQ(testing::rejection_text(harness.call(
                  "mount_dashboard_webview",
                  R"({"url":"http://a/","title":"t","bounds":{"x":0,"y":0,"width":1,"height":1}})")),
              refusal);
}

}  // namespace
}  // namespace orvel
