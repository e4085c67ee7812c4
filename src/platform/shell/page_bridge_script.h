#pragma once
// The script that gives pages of the application's origin the IPC object
// `window.__ORVEL_IPC__`. It is a program of the front end (frontend/src/shell/bridge/pageBridge),
// built with the page and carried in its asset bundle at kPageBridgeAsset; each shell runs it
// with a JSON object of settings, which say among other things which transport it uses:
//   invoke(cmd, args, options) -> Promise, rejected with the core's error string itself;
//     the shell operations "event:listen" {event, handler} -> event id and
//     "event:unlisten" {event, eventId} are answered in the page, as is "event:stream"
//     {event} -> the address a worker opens as an event stream of that event alone
//     (taking it from this page's stream), or null in the desktop shell; "dialog:open" and
//     "dialog:save" {options} by the shell, every other name by the core;
//   registerCallback(callback, once) -> id, unregisterCallback(id);
//   __dispatch({event, payload}), through which the shell delivers events: each
//     listener's callback gets {event, id, payload}.
// The user's calls carry the account the page showed as the user acted, as the member
// "account" of the envelope, beside "cmd" and "args".
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::platform {

inline constexpr std::string_view kPageIpcGlobal = "__ORVEL_IPC__";
// Where the front end's build puts the bridge in its asset bundle.
inline constexpr std::string_view kPageBridgeAsset = "/bridge/page-bridge.js";
// Name of the WebKit script message handler the desktop pages post to.
inline constexpr std::string_view kDesktopMessageHandler = "orvelIpc";
// Paths of the browser shell.
inline constexpr std::string_view kBrowserBridgePath = "/__orvel/bridge.js";
inline constexpr std::string_view kBrowserIpcPath = "/__orvel/ipc";
inline constexpr std::string_view kBrowserEventsPath = "/__orvel/events";

// A script the front end built for a shell, run inside a function whose one parameter, named
// `parameter`, is `settings`: what the shell tells it goes as data, never as code.
std::string script_with_settings(std::string_view program, std::string_view parameter, const nlohmann::json& settings);

// Injected as a user script at document start into app-origin pages. `program` is the bridge as
// built. A call of a command in `read_only_commands` is the page's own unless made as the user
// acts, and carries no account.
std::string desktop_page_bridge_script(std::string_view program, const std::vector<std::string>& read_only_commands);
// Served at kBrowserBridgePath; reads the token from "#token=..." and removes it
// from the address bar, at load and whenever the fragment changes. It fires the
// window event "orvel:session-refused" whenever the shell answers 401 to the
// token in use (its detail's `restarted` tells whether that token worked before),
// and "orvel:session-renewed" when a new token was taken; calls refused meanwhile
// go again under the new token (a call not just made by the user joins the same call
// already waiting); the user's own calls go again in the order they were made, polls
// anywhere among them. Once its event stream is open, a call's answer comes on it; a call
// whose answer was due on a stream that dropped is asked for again under its number, so
// the answer the shell kept reaches the page and nothing runs twice. A call of a command in
// `read_only_commands` is a poll unless made as the user acts; every other call is the user's.
std::string browser_page_bridge_script(std::string_view program, const std::vector<std::string>& read_only_commands);

}  // namespace orvel::platform
