#include "platform/shell/page_bridge_script.h"

namespace orvel::platform {
namespace {

// The part both shells share; TRANSPORT defines `send(cmd, args)` (a promise of
// the envelope {ok, value} / {ok:false, error}) and may call `dispatch`.
constexpr std::string_view kIpcObject = R"JS((() => {
  "use strict";
  if (window.__ORVEL_IPC__) return;
  const callbacks = new Map();
  let nextCallbackId = 1;
  const listeners = new Map();
  // Listeners that asked for a large event's text as it came, to read it off this thread.
  const textListeners = new Set();
  let nextEventId = 1;
  const deliver = (event, forEvent, fields) => {
    for (const [eventId, handlerId] of Array.from(forEvent)) {
      const entry = callbacks.get(handlerId);
      if (!entry) continue;
      if (entry.once) callbacks.delete(handlerId);
      try {
        entry.callback({ event, id: eventId, ...fields });
      } catch (error) {
        console.error("ORVEL OS event handler failed", error);
      }
    }
  };
  const dispatch = (message) => {
    if (!message || typeof message.event !== "string") return;
    const forEvent = listeners.get(message.event);
    if (forEvent) deliver(message.event, forEvent, { payload: message.payload });
  };
  // An event as the core sends it, {"event":<name>,"payload":...}. A large one is read only
  // when this page listens to it, and not at all here when every listener takes the text.
  const largeEvent = 65536;
  const eventHead = /^\{"event":("(?:[^"\\]|\\.)*"),/;
  const dispatchText = (text) => {
    if (text.length >= largeEvent) {
      const head = eventHead.exec(text.slice(0, 1024));
      if (head) {
        const event = JSON.parse(head[1]);
        const forEvent = listeners.get(event);
        if (!forEvent) return;
        if (Array.from(forEvent.keys()).every((eventId) => textListeners.has(eventId))) {
          deliver(event, forEvent, { text });
          return;
        }
      }
    }
    dispatch(JSON.parse(text));
  };
  // A call made with {text: true} gets a success's value unread, as its JSON text: {text} where
  // the shell hands over a string, {blob} where it hands over bytes, so that a large one can be
  // read off this thread. A refusal rejects as ever.
  const valueHead = '{"ok":true,"value":';
  const open = (text, asText) => {
    if (asText && text.startsWith(valueHead) && text.endsWith("}"))
      return { ok: true, value: { text: text.slice(valueHead.length, -1) } };
    const envelope = JSON.parse(text);
    if (asText && envelope && envelope.ok === true)
      return { ok: true, value: { text: JSON.stringify(envelope.value === undefined ? null : envelope.value) } };
    return envelope;
  };
  // Slices of a blob share its bytes: only the envelope's ends are read here.
  const openBlob = (blob) =>
    Promise.all([blob.slice(0, valueHead.length).text(), blob.slice(Math.max(0, blob.size - 1)).text()]).then(([head, last]) =>
      head === valueHead && last === "}" && blob.size > valueHead.length
        ? { ok: true, value: { blob: blob.slice(valueHead.length, blob.size - 1, "application/json") } }
        : blob.text().then((text) => open(text, true)));
  const settle = (envelope) => {
    if (envelope && envelope.ok === true) return envelope.value === undefined ? null : envelope.value;
    if (envelope && envelope.ok === false) return Promise.reject(String(envelope.error));
    return Promise.reject("ORVEL OS shell gave an unreadable answer");
  };
  /*TRANSPORT*/
  // Listening is kept in the page: the shell pushes every event to every page of
  // the application, and the page hands it to the handlers registered for it.
  const shellOperation = (cmd, args) => {
    if (cmd === "event:listen") {
      if (!args || typeof args.event !== "string" || typeof args.handler !== "number")
        return Promise.reject("event:listen needs an event name and a handler");
      const eventId = nextEventId++;
      if (!listeners.has(args.event)) listeners.set(args.event, new Map());
      listeners.get(args.event).set(eventId, args.handler);
      if (args.text === true) textListeners.add(eventId);
      return Promise.resolve(eventId);
    }
    // Where a worker of this page reads `event` itself: the page's stream then brings only its
    // number. Null where the shell has no such stream.
    if (cmd === "event:stream") {
      if (!args || typeof args.event !== "string") return Promise.reject("event:stream needs an event name");
      return Promise.resolve(eventStreamFor(args.event));
    }
    if (cmd === "event:unlisten") {
      const forEvent = args && listeners.get(args.event);
      if (forEvent) {
        forEvent.delete(args.eventId);
        textListeners.delete(args.eventId);
        if (forEvent.size === 0) listeners.delete(args.event);
      }
      return Promise.resolve(null);
    }
    return undefined;
  };
  const ipc = {
    invoke(cmd, args, options) {
      const command = String(cmd);
      const sent = args === undefined || args === null ? {} : args;
      const local = shellOperation(command, sent);
      if (local) return local;
      // Whether the user just acted is read as the call is made, not when it is refused.
      const acting = Boolean(navigator.userActivation && navigator.userActivation.isActive);
      return send(command, sent, Boolean(options && options.text === true), acting).then(settle);
    },
    registerCallback(callback, once) {
      const id = nextCallbackId++;
      callbacks.set(id, { callback, once: Boolean(once) });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    // Calls whose answers are still to come on the event stream (their requests have ended).
    answersWaiting: () => streamAnswersWaiting(),
    __dispatch: dispatch,
  };
  Object.defineProperty(window, "__ORVEL_IPC__", {
    value: Object.freeze(ipc), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

constexpr std::string_view kDesktopTransport = R"JS(
  const post = window.webkit.messageHandlers.orvelIpc;
  const eventStreamFor = () => null;
  const streamAnswersWaiting = () => 0;
  const send = (cmd, args, asText) =>
    post.postMessage(JSON.stringify({ cmd, args })).then((text) => open(text, asText));
)JS";

constexpr std::string_view kBrowserTransport = R"JS(
  // The token comes in the address's fragment, on a first load and again when
  // the app was restarted: the port is kept, so the printed address opened in
  // this tab changes the fragment only and the page is not loaded again.
  const tokenKey = "orvel.browserShell.token";
  // The last token this app answered (its event stream, or a call it numbered): a
  // refusal of that one means the app was started again; of any other, that the
  // page never had a session here. Kept with the token, over a reload of the tab.
  const provenKey = "orvel.browserShell.provenToken";
  let token = "";
  let proven = "";
  try {
    token = sessionStorage.getItem(tokenKey) || "";
    proven = sessionStorage.getItem(provenKey) || "";
  } catch (_) {}
  const takeToken = () => {
    const match = /^#token=([^&]*)/.exec(location.hash);
    if (!match) return false;
    let next = match[1];
    try { next = decodeURIComponent(next); } catch (_) {}
    try { sessionStorage.setItem(tokenKey, next); } catch (_) {}
    history.replaceState(history.state, "", location.pathname + location.search);
    const changed = next !== token;
    token = next;
    return changed;
  };
  takeToken();
  const prove = (shown) => {
    if (shown !== token || shown === proven) return;
    proven = shown;
    try { sessionStorage.setItem(provenKey, shown); } catch (_) {}
  };
  // The page hears (a window event, not a core one) each refusal of the token in
  // use, so a page whose listener came late still hears the next; a refusal of a
  // call sent with an earlier token is no news.
  let refused = false;
  const refusedWith = (shown) => {
    if (shown !== token) return;
    refused = true;
    const restarted = shown !== "" && shown === proven;
    window.dispatchEvent(new CustomEvent("orvel:session-refused", { detail: { restarted } }));
  };
  // Calls refused for their token wait for the next token and then go again, in
  // the order they were made: the app refused them unread, so nothing ran twice,
  // and the page keeps what it showed and what the user typed over a restart.
  // A tab can be left refused for hours while its polls go on: a call the user did
  // not just make joins the same call already waiting, so each poll keeps one, and
  // past a bound the rest is not kept (the page reads afresh under the new token).
  let waitingForToken = [];
  const mostWaiting = 200;
  const waitForToken = (cmd, args, asText, acting) => {
    const key = JSON.stringify([cmd, args, asText]);
    const joined = acting ? undefined : waitingForToken.find((entry) => entry.joinable && entry.key === key);
    if (joined) return joined.answer;
    if (waitingForToken.length >= mostWaiting)
      return Promise.resolve({ ok: false, error: "ORVEL OS was restarted: open the address it printed to reconnect this page." });
    let resolve;
    const answer = new Promise((settle) => (resolve = settle));
    waitingForToken.push({ cmd, args, asText, acting, key, joinable: !acting, answer, resolve });
    return answer;
  };
  // A browser queues requests behind its few connections, so refusals of calls made before
  // the new token can come back after it: such a call the user did not just make takes the
  // answer of the same call gone again under this token, so a poll still keeps one.
  let sentAgain = new Map();
  const sendAgain = (cmd, args, asText, acting, taken) => {
    if (acting) return send(cmd, args, asText, acting, taken);
    const key = JSON.stringify([cmd, args, asText]);
    let answer = sentAgain.get(key);
    if (answer && taken) taken();
    else if (!answer) sentAgain.set(key, (answer = send(cmd, args, asText, acting, taken)));
    return answer;
  };
  // One at a time, each once the app has taken in the one before (its request answered, soon
  // even for a slow call, whose answer comes on the stream): sent at once they raced over the
  // browser's connections and came in any order. A request not back within a while lets the
  // next go anyway.
  const sendWaiting = () => {
    const waiting = waitingForToken;
    waitingForToken = [];
    sentAgain = new Map();
    let turn = Promise.resolve();
    for (const entry of waiting) {
      const mine = turn;
      let taken;
      turn = new Promise((done) => (taken = done));
      mine.then(() => setTimeout(taken, 2000));
      entry.resolve(mine.then(() => sendAgain(entry.cmd, entry.args, entry.asText, entry.acting, taken)));
    }
  };
  // Answers on this page's event stream: a call not answered at once has its request
  // ended and its answer sent on the stream, behind its events, so a call that waits long
  // holds none of the few connections a browser keeps to one address. The name is this
  // page's alone.
  const streamName = Array.from(crypto.getRandomValues(new Uint8Array(16)), (byte) => byte.toString(16).padStart(2, "0")).join("");
  let nextCall = 1;
  // Calls sent to be answered on the stream, by number: {opened, accepted, resolve}. `opened`
  // counts the stream's openings: an answer sent to an earlier one can no longer come.
  const onStream = new Map();
  const streamAnswersWaiting = () => Array.from(onStream.values()).filter((entry) => entry.accepted).length;
  let opened = 0;
  const lostText = "ORVEL OS browser shell lost this call's answer when its connection closed; try again.";
  const streamLost = () => {
    opened += 1;
    for (const [call, entry] of Array.from(onStream))
      if (entry.accepted) {
        onStream.delete(call);
        entry.resolve({ ok: false, error: lostText });
      }
  };
  // The core sends a call's events before it answers; the answer comes on another
  // connection and can overtake them. It carries the number of events sent before
  // it, and waits until the stream has brought them, so the page sees them first.
  // `caughtUp` is the number of the stream's last event, -1 while the stream is
  // not open: what went missing then can no longer come, so nothing waits for it.
  let caughtUp = -1;
  let held = [];
  const releaseHeld = () => {
    const ready = held.filter((entry) => caughtUp < 0 || entry.after <= caughtUp);
    held = held.filter((entry) => !ready.includes(entry));
    for (const entry of ready) entry.release();
  };
  const afterItsEvents = (after, envelope) => {
    if (!(after > caughtUp) || caughtUp < 0) return envelope;
    return new Promise((resolve) => {
      // A stream that stalls while open holds an answer no longer than this.
      const timer = setTimeout(() => {
        held = held.filter((entry) => entry !== waiting);
        resolve(envelope);
      }, 10000);
      const waiting = { after, release: () => { clearTimeout(timer); resolve(envelope); } };
      held.push(waiting);
    });
  };
  // Calls made while the stream opens wait for it (a page's first calls come before it is
  // open), so none of them holds a connection; a stream that fails or stalls lets them go.
  let waitingForStream = [];
  let streamWaitTimer = 0;
  const letWaitingGo = () => {
    clearTimeout(streamWaitTimer);
    const waiting = waitingForStream;
    waitingForStream = [];
    for (const go of waiting) go();
  };
  // `taken`, where given, is told once the app has answered the request (or it failed).
  const send = (cmd, args, asText, acting, taken) => {
    // Said again for each call, so a page whose listener came after the first refusal hears it.
    if (refused) {
      if (taken) taken();
      refusedWith(token);
      return waitForToken(cmd, args, asText, acting);
    }
    // Every call waits then, so calls go in the order they were made.
    if (events && caughtUp < 0 && events.readyState === EventSource.CONNECTING) {
      if (waitingForStream.length === 0) streamWaitTimer = setTimeout(letWaitingGo, 2000);
      return new Promise((resolve) => waitingForStream.push(() => resolve(sendNow(cmd, args, asText, acting, taken))));
    }
    return sendNow(cmd, args, asText, acting, taken);
  };
  const sendNow = (cmd, args, asText, acting, taken) => {
    if (refused) {
      if (taken) taken();
      refusedWith(token);
      return waitForToken(cmd, args, asText, acting);
    }
    const shown = token;
    const headers = { "Authorization": "Bearer " + shown, "Content-Type": "application/json" };
    // A large answer read as bytes comes on its own request; the rest on the stream once it is open.
    let call = 0;
    let answered = null;
    if (!asText && events && caughtUp >= 0) {
      call = nextCall++;
      headers["X-Orvel-Answer-Stream"] = streamName;
      headers["X-Orvel-Call"] = String(call);
      const entry = { opened, accepted: false, resolve: null };
      answered = new Promise((resolve) => (entry.resolve = resolve));
      onStream.set(call, entry);
    }
    const forget = () => {
      if (call) onStream.delete(call);
    };
    return fetch("/__orvel/ipc", { method: "POST", headers, body: JSON.stringify({ cmd, args }) }).then((response) => {
      if (taken) taken();
      if (response.status === 401) {
        forget();
        refusedWith(shown);
        return shown === token ? waitForToken(cmd, args, asText, acting) : sendAgain(cmd, args, asText, acting);
      }
      const numbered = response.headers.get("X-Orvel-Events-Sent");
      if (numbered !== null) prove(shown);
      if (call && response.status === 202 && response.headers.get("X-Orvel-Answer") === "stream") {
        if (response.body) response.body.cancel().catch(() => {});
        const entry = onStream.get(call);
        // Answered already, or its stream closed before the request came back.
        if (entry && entry.opened !== opened) {
          onStream.delete(call);
          entry.resolve({ ok: false, error: lostText });
        } else if (entry) {
          entry.accepted = true;
        }
        return answered;
      }
      forget();
      const after = Number(numbered || 0);
      return (asText ? response.blob().then(openBlob) : response.json())
        .catch(() => ({ ok: false, error: "ORVEL OS browser shell answered HTTP " + response.status }))
        .then((envelope) => (shown === token ? afterItsEvents(after, envelope) : envelope));
    }, (error) => {
      if (taken) taken();
      forget();
      throw error;
    });
  };
  const eventStreamFor = (event) =>
    location.origin + "/__orvel/events?token=" + encodeURIComponent(token) + "&only=" + encodeURIComponent(event) + "&from=" + streamName;
  let events = null;
  // A stream answered and closed: this app refusing the token, or something else
  // answering on its port; one request more tells which.
  const askWhyClosed = (shown) => {
    fetch("/__orvel/events?token=" + encodeURIComponent(shown), { cache: "no-store" })
      .then((response) => {
        const streams = (response.headers.get("Content-Type") || "").startsWith("text/event-stream");
        if (response.body) response.body.cancel().catch(() => {});
        if (shown !== token) return;
        if (response.status === 401 && !streams) return refusedWith(shown);
        if (response.ok && streams) return listenForEvents();
        proven = "";
        refusedWith(shown);
      })
      .catch(() => {});
  };
  const listenForEvents = () => {
    if (events) events.close();
    streamLost();
    caughtUp = -1;
    releaseHeld();
    const shown = token;
    const source = new EventSource("/__orvel/events?token=" + encodeURIComponent(shown) + "&stream=" + streamName);
    source.addEventListener("answer", (message) => {
      const text = String(message.data);
      const space = text.indexOf(" ");
      const call = Number(text.slice(0, space));
      const entry = onStream.get(call);
      if (source !== events || !entry) return;
      onStream.delete(call);
      let envelope;
      try { envelope = JSON.parse(text.slice(space + 1)); } catch (_) { envelope = { ok: false, error: "ORVEL OS shell gave an unreadable answer" }; }
      entry.resolve(envelope);
    });
    // An event a worker of this page reads on its own stream: its number alone comes here.
    source.addEventListener("taken", (message) => {
      if (source !== events || caughtUp < 0) return;
      caughtUp = Math.max(caughtUp, Number(message.lastEventId) || 0);
      releaseHeld();
    });
    // The stream's first frame: the number of events sent before it began.
    source.addEventListener("since", (message) => {
      if (source !== events) return;
      prove(shown);
      caughtUp = Number(message.data) || 0;
      releaseHeld();
      letWaitingGo();
    });
    source.onmessage = (message) => {
      try { dispatchText(message.data); } catch (error) { console.error("ORVEL OS event unreadable", error); }
      if (source !== events || caughtUp < 0) return;
      caughtUp = Math.max(caughtUp, Number(message.lastEventId) || 0);
      releaseHeld();
    };
    // A lost connection is tried again by the browser; one that is answered and
    // closed was refused, or answered by something that is not this app.
    source.onerror = () => {
      if (source !== events) return;
      caughtUp = -1;
      releaseHeld();
      // Answers sent while the stream was away are gone; the browser opens it again.
      streamLost();
      letWaitingGo();
      if (source.readyState === EventSource.CLOSED) askWhyClosed(shown);
    };
    events = source;
  };
  listenForEvents();
  window.addEventListener("hashchange", () => {
    if (!takeToken()) return;
    refused = false;
    listenForEvents();
    window.dispatchEvent(new Event("orvel:session-renewed"));
    sendWaiting();
  });
)JS";

std::string with_transport(std::string_view transport) {
    std::string script(kIpcObject);
    constexpr std::string_view marker = "/*TRANSPORT*/";
    script.replace(script.find(marker), marker.size(), transport);
    return script;
}

}  // namespace

std::string desktop_page_bridge_script() { return with_transport(kDesktopTransport); }

std::string browser_page_bridge_script() { return with_transport(kBrowserTransport); }

}  // namespace orvel::platform
