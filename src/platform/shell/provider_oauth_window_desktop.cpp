/*
 * Shows the provider's sign-in page in a GTK window with a WebKit view and turns its signals into
 * calls on a ProviderSignInFlow. An opening first clears the URL's cookies through a chain of
 * asynchronous WebKit callbacks, then builds the window and loads the page. Navigations and closes
 * go to the flow, whose slower work runs on worker threads and comes back to the window through
 * post_to_loop. Numbers taken from one counter tell a late callback whether its opening or window
 * is still the current one. At the end the window must be destroyed before the workers are joined.
 */
#include "platform/shell/provider_oauth_window_desktop.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/shell/web_view_script.h"
#include "platform/shell/window_fit_desktop.h"

namespace orvel::platform {
namespace {

void write_line(const std::string& text) {
    std::string line = text + "\n";
    std::fputs(line.c_str(), stderr);
}

// Only ordinary web pages load in the sign-in window: never the application's
// scheme, local files or any other handler.
bool is_loadable_sign_in_uri(std::string_view uri) {
    for (std::string_view scheme : {"https:", "http:", "about:", "data:", "blob:"})
        if (uri.size() >= scheme.size() && g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0)
            return true;
    return false;
}

}  // namespace

// Window, view, flow and both numbers belong to the GTK thread and have no lock. Workers reach
// them only through tasks posted to the loop; the mutex guards just the worker list.
struct DesktopProviderSignInWindow::Impl : std::enable_shared_from_this<Impl> {
    ShellSide side;
    WebKitWebContext* context = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<ProviderSignInFlow> flow;
    // Every opening and every close takes a new number: a cookie reset that
    // finishes for an older one, or an action of a window already gone, is dropped.
    std::uint64_t generation = 0;
    // The number of the opening that built the present window. It can lag behind generation:
    // on_delete raises generation from 3 to 4, yet window 3 keeps its number until it is
    // destroyed.
    std::uint64_t window_generation = 0;
    std::mutex workers_mutex;
    std::vector<std::thread> workers;

    // The worker list must be empty by now, since destroying a joinable std::thread ends the
    // process; the owner's destructor joins them first.
    ~Impl() {
        if (context) g_object_unref(context);
    }

    void run_blocking(std::function<void()> work) {
        std::lock_guard lock(workers_mutex);
        try {
            workers.emplace_back([work = std::move(work)] {
                // Linux allows 15 characters in a thread name, and a longer one would be refused;
                // this one has 14.
                pthread_setname_np(pthread_self(), "provider-oauth");
                work();
            });
        } catch (const std::exception&) {
            // No thread to spare: the work runs here rather than never.
            work();
        }
    }

    ProviderSignInFlow::Actions actions_for(std::uint64_t window_number) {
        // A weak pointer, because Impl owns the flow and the flow owns these actions: a shared one
        // would form a cycle and Impl would never be freed.
        std::weak_ptr<Impl> self = weak_from_this();
        ProviderSignInFlow::Actions actions;
        actions.run_blocking = [self](std::function<void()> work) {
            if (auto impl = self.lock()) impl->run_blocking(std::move(work));
        };
        // The shell's functions are copied, so a worker can still use them without touching Impl.
        ShellSide shell = side;
        actions.show_and_focus_main = [shell] {
            shell.post_to_loop([show = shell.show_and_focus_main] { show(); });
        };
        actions.emit_completed = [shell] { shell.emit(kProviderSignInCompletedEvent, "null"); };
        // The checks run inside the posted task, on the GTK thread, because the window may close
        // between posting and running.
        auto on_this_window = [self, window_number, post = shell.post_to_loop](std::function<void(Impl&)> task) {
            post([self, window_number, task = std::move(task)] {
                auto impl = self.lock();
                if (impl && impl->window && impl->window_generation == window_number) task(*impl);
            });
        };
        actions.close_window = [on_this_window] { on_this_window([](Impl& impl) { impl.destroy_window(); }); };
        actions.show_failure_notice = [on_this_window] {
            on_this_window([](Impl& impl) {
                std::string_view script = kProviderSignInFailureScript;
                webkit_web_view_evaluate_javascript(impl.view, script.data(), static_cast<gssize>(script.size()),
                                                    nullptr, nullptr, nullptr, nullptr, nullptr);
            });
        };
        return actions;
    }

    void open(ProviderSignInWindowOptions options) {
        // A new window takes the place of one still open; that login stays pending.
        if (window) close(true);
        std::uint64_t number = ++generation;
        reset_cookies(number, std::move(options));
    }

    void close(bool keep_login_pending) {
        // Raised even when no window exists, which is how a cookie reset still under way learns
        // that its opening was given up.
        ++generation;
        if (!window) return;
        // gtk_widget_destroy sends no "delete-event", so the close handler is called by hand. With
        // keep_login_pending the flow is already handled and that call does nothing.
        if (auto current = flow) {
            if (keep_login_pending) current->mark_handled();
            current->on_close_requested();
        }
        destroy_window();
    }

    void destroy_window() {
        // "destroy" is emitted during this call, so window is null again when it returns.
        if (window) gtk_widget_destroy(window);  // on_destroyed forgets it
    }

    // The cookies the sign-in profile holds for the URL are deleted one by one
    // before the window opens, so an earlier provider session cannot sign the user
    // in silently. An incomplete reset never stops the login.
    struct CookieReset {
        // Keeps Impl alive until the last callback, and with it the context that owns the cookie
        // manager.
        std::shared_ptr<Impl> impl;
        std::uint64_t number = 0;
        ProviderSignInWindowOptions options;
        WebKitCookieManager* manager = nullptr;
        GList* cookies = nullptr;
        // The cookie to delete next. It only walks the list; the list keeps every cookie until the
        // destructor frees them together.
        GList* next = nullptr;
        std::size_t count = 0;
        ~CookieReset() {
            if (cookies) g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        }
    };

    void reset_cookies(std::uint64_t number, ProviderSignInWindowOptions options) {
        write_line("ORVEL provider authorization cookie reset requested: " + options.display_url);
        // The first opening creates the context and later ones reuse it, so cookies of an earlier
        // login are still there to be cleared.
        if (!context) {
            // In memory only: provider sessions never reach the disk, and nothing of
            // the application (its scheme, its storage) is in this context.
            context = webkit_web_context_new_ephemeral();
            // Nothing is downloaded from a sign-in page.
            g_signal_connect(context, "download-started",
                             G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                                 webkit_download_cancel(download);
                             }),
                             nullptr);
        }
        WebKitCookieManager* manager = context ? webkit_web_context_get_cookie_manager(context) : nullptr;
        if (!manager) {
            write_line("ORVEL provider authorization cookie reset was incomplete: " + options.display_url);
            return continue_opening(number, std::move(options));
        }
        // The WebKit callbacks carry this as a bare pointer. Each path through them must end in
        // one call of finish_reset, which takes ownership back and frees it.
        auto* reset = new CookieReset{shared_from_this(), number, std::move(options), manager};
        // The options were moved into the reset, so the URL has to be read from there.
        webkit_cookie_manager_get_cookies(
            manager, reset->options.url.c_str(), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* reset = static_cast<CookieReset*>(data);
                GError* error = nullptr;
                reset->cookies = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
                if (error) {
                    g_error_free(error);
                    return finish_reset(reset, false);
                }
                reset->count = g_list_length(reset->cookies);
                reset->next = reset->cookies;
                delete_next_cookie(reset);
            },
            reset);
    }

    // Deletes one cookie per call and is called again from its own completion. With two cookies it
    // runs three times, the third finding no next and reporting cookies_cleared=2; an empty list
    // finishes at once with 0.
    static void delete_next_cookie(CookieReset* reset) {
        if (!reset->next) return finish_reset(reset, true);
        auto* cookie = static_cast<SoupCookie*>(reset->next->data);
        // Advanced before the request starts, so the completion callback already finds the
        // following cookie.
        reset->next = reset->next->next;
        webkit_cookie_manager_delete_cookie(
            reset->manager, cookie, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* reset = static_cast<CookieReset*>(data);
                GError* error = nullptr;
                gboolean deleted = webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
                if (error) g_error_free(error);
                // The first failure ends the walk: the remaining cookies stay, and the opening
                // goes on.
                if (!deleted) return finish_reset(reset, false);
                delete_next_cookie(reset);
            },
            reset);
    }

    static void finish_reset(CookieReset* raw, bool complete) {
        // Owns the reset until this function returns. The log lines come first because the options
        // are moved out in the last statement.
        std::unique_ptr<CookieReset> reset(raw);
        if (complete)
            write_line("ORVEL provider authorization cookie reset: " + reset->options.display_url +
                       " cookies_cleared=" + std::to_string(reset->count));
        else
            write_line("ORVEL provider authorization cookie reset was incomplete: " + reset->options.display_url);
        reset->impl->continue_opening(reset->number, std::move(reset->options));
    }

    void continue_opening(std::uint64_t number, ProviderSignInWindowOptions options) {
        // A newer opening, or a close, came while the cookies were being cleared.
        if (number != generation) return;
        // The failure handler runs on a worker because it may block, and gets its own copy of the
        // error text.
        if (auto built = build(number, options); !built) {
            if (options.on_open_failed)
                run_blocking([failed = options.on_open_failed, error = built.error()] { failed(error); });
        }
    }

    // The members are assigned only after both view and window exist, so a failed build leaves
    // is_open() false.
    Status build(std::uint64_t number, const ProviderSignInWindowOptions& options) {
        if (!context) return fail("the sign-in web context is not available");
        WebKitUserContentManager* manager = webkit_user_content_manager_new();
        std::string failure_page =
            provider_sign_in_failure_page_script(options.page_program, options.failure_page_delay);
        WebKitUserScript* failure_script = webkit_user_script_new(failure_page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, failure_script);
        // The content manager holds its own reference to the script, so the local one is released
        // here; the same goes for the escape script.
        webkit_user_script_unref(failure_script);
        // Escape cancels even while a frame of the provider's page has the focus.
        std::string escape = provider_sign_in_escape_script(options.page_program);
        WebKitUserScript* escape_script = webkit_user_script_new(escape.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, escape_script);
        webkit_user_script_unref(escape_script);

        auto* new_view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
        // The view keeps the manager alive from here on.
        g_object_unref(manager);
        if (!new_view) return fail("the sign-in web view could not be created");
        WebKitSettings* settings = webkit_web_view_get_settings(new_view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
        webkit_settings_set_enable_media_stream(settings, FALSE);

        GtkWidget* new_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (!new_window) {
            // A new widget has a floating reference. Sinking it and then releasing it frees the
            // view, which no container has adopted yet.
            g_object_ref_sink(new_view);
            g_object_unref(new_view);
            return fail("the sign-in window could not be created");
        }
        gtk_window_set_title(GTK_WINDOW(new_window), options.title.c_str());
        gtk_container_add(GTK_CONTAINER(new_window), GTK_WIDGET(new_view));
        fit_to_work_area(new_window, GTK_WIDGET(new_view), WindowGeometry{720, 860, 520, 640});

        window = new_window;
        view = new_view;
        window_generation = number;
        flow = std::make_shared<ProviderSignInFlow>(options.hooks, actions_for(number));
        // The handlers receive a bare Impl pointer, so the window has to be destroyed before Impl
        // is; the owner's destructor does that first.
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window, "destroy", G_CALLBACK(on_destroyed), this);
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
        // Loading comes last: the first navigation already asks on_decide_policy, which refuses
        // everything while flow is null.
        webkit_web_view_load_uri(view, options.url.c_str());
        return {};
    }

    // Returns FALSE for other decisions, such as responses, leaving them to WebKit's default, and
    // TRUE once it has used or ignored the decision itself.
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* impl = static_cast<Impl*>(data);
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string uri = raw ? raw : "";
        // The flow sees every navigation, redirects included; the handled flag it
        // sets answers the window's close handler.
        std::shared_ptr<ProviderSignInFlow> flow = impl->flow;
        bool allowed = flow && flow->on_navigation(uri) && is_loadable_sign_in_uri(uri);
        if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // No second window: the page it asked for opens here, checked again.
            webkit_web_view_load_uri(view, uri.c_str());
            allowed = false;
        }
        if (allowed) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // An opening still clearing cookies is dropped when the user closes the window.
        ++impl->generation;
        if (auto current = impl->flow) current->on_close_requested();
        return FALSE;  // the window goes
    }

    static void on_destroyed(GtkWidget* widget, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (impl->window != widget) return;
        impl->window = nullptr;
        impl->view = nullptr;
        // Work already started is unaffected, as it holds copies of the actions and flags.
        impl->flow.reset();
    }
};

DesktopProviderSignInWindow::DesktopProviderSignInWindow(ShellSide side) : impl_(std::make_shared<Impl>()) {
    impl_->side = std::move(side);
}

DesktopProviderSignInWindow::~DesktopProviderSignInWindow() {
    // Destroying first marks the flow handled, so no new work starts while the workers are being
    // joined.
    destroy_now();
    join_workers();
}

void DesktopProviderSignInWindow::open(ProviderSignInWindowOptions options) { impl_->open(std::move(options)); }

void DesktopProviderSignInWindow::close(bool keep_login_pending) { impl_->close(keep_login_pending); }

bool DesktopProviderSignInWindow::is_open() const { return impl_->window != nullptr; }

void* DesktopProviderSignInWindow::native_window() const { return impl_->window; }

void DesktopProviderSignInWindow::evaluate_script(std::string script, std::function<void(Result<std::string>)> done) {
    if (!impl_->view) return done(fail("window provider-oauth is not available"));
    evaluate_web_view_script(impl_->view, script, std::move(done));
}

void DesktopProviderSignInWindow::destroy_now() {
    ++impl_->generation;
    // A callback store still running then finds the flow handled and ends without emitting
    // completion.
    if (impl_->flow) impl_->flow->mark_handled();
    impl_->destroy_window();
}

void DesktopProviderSignInWindow::join_workers() {
    // The list is swapped out under the lock and joined outside it, so run_blocking is not held up
    // by a slow worker. A second call finds an empty list and returns at once.
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->workers_mutex);
        workers.swap(impl_->workers);
    }
    for (auto& worker : workers)
        if (worker.joinable()) worker.join();
}

}  // namespace orvel::platform
