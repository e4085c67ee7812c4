#include "platform/shell/page_bridge_script.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/settings.h"
#include "platform/shell/kept_answers.h"
#include "platform/shell/shell_proof.h"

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
  // A call is the user's own when what it asks changes something or starts work (a write, a
  // command the user started), whatever the page awaited before making it: a file read, a
  // recording, a pause, a screen's module. A read is theirs only when made while an input of
  // theirs is handled, or in the turn that brings the answer of one of their calls (what their
  // action goes on to do); a poll on a timer or a refresh on an event never is, however recently
  // the user typed.
  const onlyReads = new Set(/*READ_ONLY_COMMANDS*/);
  const userInputs = new Set(["click", "dblclick", "auxclick", "contextmenu", "keydown", "keyup", "keypress",
    "beforeinput", "input", "change", "submit", "reset", "pointerdown", "pointerup", "mousedown", "mouseup",
    "touchstart", "touchend", "paste", "cut", "drop", "compositionend"]);
  let answeringUser = false;
  let answeringHand = false;
  // Each of the user's actions is numbered as it is made (`actionNumber`, the transport's): wherever
  // some wait (for the app, for a new token), they go in that order.
  const turnEnds = new MessageChannel();
  turnEnds.port1.onmessage = () => (answeringUser = answeringHand = false);
  const answeredUser = (hand) => {
    if (hand) answeringHand = true;
    if (answeringUser) return;
    answeringUser = true;
    turnEnds.port2.postMessage(null);
  };
  // Whether an input of the user's is being handled now.
  const inUsersInput = () => {
    const current = window.event;
    return Boolean(current && current.isTrusted && userInputs.has(current.type));
  };
  const isUsersCall = (command) => !onlyReads.has(command) || answeringUser || inUsersInput();
  // The user's writes made by their own hand: in an input being handled, or in the turn that
  // brings the answer of one such. Not those the page makes of itself as it opens or on a timer.
  // Kept by action number until answered.
  const handMade = new Set();
  const byUsersHand = () => answeringHand || inUsersInput();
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
      return eventStreamFor(args.event);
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
  // An action may say, as it is about to go, why it is no longer to be made (what it was for
  // is gone): then it is refused in those words and never sent. Kept by the call's own arguments,
  // which go with it wherever it waits.
  const notSentBecause = new WeakMap();
  const whyNotSent = (args) => {
    const why = args && typeof args === "object" ? notSentBecause.get(args) : undefined;
    if (!why) return "";
    try {
      const text = why();
      return typeof text === "string" ? text : "";
    } catch (_) {
      return "";
    }
  };
  // An action may ask to hear while it waits in this page for the app, not yet sent (true), and
  // when it goes after all (false).
  const heldHearers = new WeakMap();
  const shownAccounts = new WeakMap();
  const bodyOf = (cmd, args) => JSON.stringify(shownAccounts.has(args) ? { cmd, args, account: shownAccounts.get(args) } : { cmd, args });
  const tellHeld = (args, held) => {
    const hear = args && typeof args === "object" ? heldHearers.get(args) : undefined;
    if (hear) try { hear(held); } catch (_) {}
  };
  const ipc = {
    invoke(cmd, args, options) {
      const command = String(cmd);
      const sent = args === undefined || args === null ? {} : args;
      const local = shellOperation(command, sent);
      if (local) return local;
      if (options && typeof options.notSentBecause === "function" && typeof sent === "object") notSentBecause.set(sent, options.notSentBecause);
      if (options && typeof options.onHeld === "function" && typeof sent === "object") heldHearers.set(sent, options.onHeld);
      // Whether the user acted is read as the call is made, not when it is refused.
      const acting = isUsersCall(command) ? actionNumber() : 0;
      if (acting && !onlyReads.has(command) && byUsersHand()) handMade.add(acting);
      // A write goes under the account the page showed as the user made it, or not at all.
      const shown = window.__ORVEL_SHOWN_ACCOUNT__;
      if (acting && !onlyReads.has(command) && typeof shown === "string" && typeof sent === "object") shownAccounts.set(sent, shown);
      const answer = send(command, sent, Boolean(options && options.text === true), acting).then(settle);
      if (!acting) return answer;
      return answer.then((value) => {
        answeredUser(handMade.delete(acting));
        return value;
      }, (error) => {
        answeredUser(handMade.delete(acting));
        throw error;
      });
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
    // The refusal of a call whose answer the shell could no longer bring, for the page to tell it apart.
    lostAnswerText: /*LOST_ANSWER_TEXT*/,
    // The page's deadlines set for this run (milliseconds by name); the page's own otherwise.
    pageDeadlines: Object.freeze(/*PAGE_DEADLINES*/),
    __dispatch: dispatch,
  };
  Object.defineProperty(window, "__ORVEL_IPC__", {
    value: Object.freeze(ipc), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

constexpr std::string_view kDesktopTransport = R"JS(
  const post = window.webkit.messageHandlers.orvelIpc;
  let nextAction = 1;
  const actionNumber = () => nextAction++;
  const eventStreamFor = () => Promise.resolve(null);
  const streamAnswersWaiting = () => 0;
  // WebKit still settles a call of a page that was reloaded or left, and `window` then is the
  // next page's: such an answer is for no page, and settles nothing.
  const ownDocument = document;
  const gone = () => window.document !== ownDocument;
  const never = new Promise(() => {});
  const send = (cmd, args, asText) =>
    post.postMessage(bodyOf(cmd, args)).then(
      (text) => (gone() ? never : open(text, asText)),
      (error) => (gone() ? never : Promise.reject(error)));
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
  // The page sends its token, or anything of the user's, only to a shell that has shown it
  // holds that token: asked with a fresh challenge and no token, it answers HMAC-SHA256 keyed
  // by the token over the label, this address and the challenge. Another program on this port
  // (the app gone, or come back elsewhere) can make no such answer, and is sent nothing.
  const proofLabel = /*PROOF_LABEL*/;
  const hexOf = (bytes) => Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  const bytesOf = (hex) => Uint8Array.from(hex.match(/../g), (pair) => parseInt(pair, 16));
  const proofAnswered = (shown, challenge, answer) => {
    const proof = answer && typeof answer.proof === "string" && /^[0-9a-f]{64}$/.test(answer.proof) ? answer.proof : "";
    if (!proof) return Promise.resolve("foreign");
    if (!shown || !(crypto && crypto.subtle)) return Promise.resolve("unproven");
    const text = new TextEncoder();
    const signed = text.encode(proofLabel + "\n" + location.host + "\n" + challenge + "\n");
    return crypto.subtle.importKey("raw", text.encode(shown), { name: "HMAC", hash: "SHA-256" }, false, ["verify"])
      .then((key) => crypto.subtle.verify("HMAC", key, bytesOf(proof), signed))
      .then((good) => (good ? "proven" : "unproven"), () => "unproven");
  };
  // "proven"; "unproven" (a proof, but not this token's: this app started again with another);
  // "foreign" (an answer with no proof at all: another program); or "unreachable"
  // (nothing answered; one that never answers is given up on after a while).
  const askProof = (shown) => {
    const challenge = hexOf(crypto.getRandomValues(new Uint8Array(32)));
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), 15000);
    return fetch("/__orvel/prove?challenge=" + challenge, { cache: "no-store", credentials: "omit", signal: abort.signal })
      .then((response) => {
        if (!response.ok) {
          if (response.body) response.body.cancel().catch(() => {});
          return "foreign";
        }
        return response.json().catch(() => null).then((answer) => proofAnswered(shown, challenge, answer));
      }, () => "unreachable")
      .finally(() => clearTimeout(timer));
  };
  // Whether the shell answering here proved itself since the stream last went. Until it has,
  // nothing carrying the token goes out: the user's actions are held, reads are refused.
  let vouched = false;
  // What waits to learn whether the shell proves itself: told true once it has, false once
  // something else answered or nothing did.
  let waitingForProof = [];
  const whenVouched = (go) => {
    if (vouched) go(true);
    else waitingForProof.push(go);
  };
  const proofSettled = (good) => {
    const waiting = waitingForProof;
    waitingForProof = [];
    for (const go of waiting) go(good);
  };
  const prove = (shown) => {
    if (shown !== token || shown === proven) return;
    proven = shown;
    try { sessionStorage.setItem(provenKey, shown); } catch (_) {}
  };
  // The page hears (a window event, not a core one) each refusal of the token in
  // use, so a page whose listener came late still hears the next; a refusal of a
  // call sent with an earlier token is no news.
  let refused = false;
  const refusedWith = (shown, byThisApp = true) => {
    if (shown !== token) return;
    refused = true;
    letKeptGo(true);
    const restarted = byThisApp && shown !== "" && shown === proven;
    window.dispatchEvent(new CustomEvent("orvel:session-refused", { detail: { restarted } }));
  };
  // Calls refused for their token wait for the next token and then go again: the app
  // refused them unread, so nothing ran twice, and the page keeps what it showed and
  // what the user typed over a restart. The order kept: the user's own actions go in
  // the order they were made; each poll's one waiting call goes anywhere among them.
  // A tab can be left refused for hours while its polls go on: a read the user did
  // not just make joins the same call already waiting, so each poll keeps one. Past a
  // bound of polls the rest is not kept (the page reads afresh under the new token). What
  // the user did is all kept, however much: none of it is dropped.
  let waitingForToken = [];
  const mostWaiting = 200;
  // The user's actions are numbered from one count all tabs of this address share, so those its
  // tabs keep for the app go in the order they were made, whichever tab takes the app's new
  // address first. One kept holds a lock named for its number until the app has taken it: a tab
  // lets its next go only once no other tab holds an earlier one. A tab that goes lets its locks go
  // with it, so it holds no one back.
  const orderKey = "orvel.browserShell.actionOrder";
  const tabName = Array.from(crypto.getRandomValues(new Uint8Array(8)), (byte) => byte.toString(16).padStart(2, "0")).join("");
  let lastAction = 0;
  const actionNumber = () => {
    let shared = 0;
    try { shared = Number(localStorage.getItem(orderKey)) || 0; } catch (_) {}
    lastAction = Math.max(lastAction, shared) + 1;
    try { localStorage.setItem(orderKey, String(lastAction)); } catch (_) {}
    return lastAction;
  };
  const locks = navigator.locks;
  const keptLockPrefix = "orvel.browserShell.kept:";
  const keptInOrder = new Map();
  const holdInOrder = (acting) => {
    if (!acting || !locks) return;
    const hold = keptInOrder.get(acting);
    if (hold) {
      hold.mark += 1;
      return;
    }
    let release;
    const until = new Promise((resolve) => (release = resolve));
    keptInOrder.set(acting, { release, mark: 0 });
    locks.request(keptLockPrefix + acting + ":" + tabName, () => until).catch(() => {});
  };
  // Kept again in the same turn (the app away once more), it goes on holding the others back.
  const letGoInOrder = (acting) => {
    const hold = keptInOrder.get(acting);
    if (!hold) return;
    const mark = ++hold.mark;
    queueMicrotask(() => {
      if (hold.mark !== mark || keptInOrder.get(acting) !== hold) return;
      keptInOrder.delete(acting);
      hold.release();
    });
  };
  // The page hears while what it kept waits behind another tab's earlier action.
  let behindOthers = 0;
  const sayBehind = (step) => {
    const was = behindOthers > 0;
    behindOthers += step;
    if (was !== behindOthers > 0) window.dispatchEvent(new CustomEvent("orvel:held-behind", { detail: { behind: behindOthers > 0 } }));
  };
  const afterEarlierTabs = (acting, waiting = false) => {
    if (!keptInOrder.has(acting)) {
      if (waiting) sayBehind(-1);
      return Promise.resolve();
    }
    const lookAgain = () => afterEarlierTabs(acting, true);
    return locks.query().then((state) => {
      const earlier = (state.held || []).map((lock) => String(lock.name)).find((name) => {
        if (!name.startsWith(keptLockPrefix)) return false;
        const [number, tab] = name.slice(keptLockPrefix.length).split(":");
        return tab !== tabName && Number(number) < acting;
      });
      if (!earlier) {
        if (waiting) sayBehind(-1);
        return;
      }
      if (!waiting) sayBehind(1);
      return locks.request(earlier, () => undefined).then(lookAgain, lookAgain);
    }, () => {
      if (waiting) sayBehind(-1);
    });
  };
  // An action goes in behind those made before it, ahead of any made after it that wait already
  // (one whose request failed waits again in its place); a poll goes last.
  const inOrder = (list, item) => {
    let at = list.length;
    if (item.acting) while (at > 0 && (!list[at - 1].acting || list[at - 1].acting > item.acting)) at -= 1;
    list.splice(at, 0, item);
  };
  const waitForToken = (cmd, args, asText, acting) => {
    const key = JSON.stringify([cmd, args, asText]);
    const joined = acting ? undefined : waitingForToken.find((entry) => entry.joinable && entry.key === key);
    if (joined) return joined.answer;
    if (!acting && waitingForToken.filter((entry) => !entry.acting).length >= mostWaiting)
      return Promise.resolve({ ok: false, error: "ORVEL OS was restarted: open the address it printed to reconnect this page." });
    let resolve;
    const answer = new Promise((settle) => (resolve = settle));
    if (acting) tellHeld(args, true);
    holdInOrder(acting);
    inOrder(waitingForToken, { cmd, args, asText, acting, key, joinable: !acting, answer, resolve });
    return answer;
  };
  // A browser queues requests behind its few connections, so refusals of calls made before
  // the new token can come back after it: such a call the user did not just make takes the
  // answer of the same call gone again under this token, so a poll still keeps one (a write never
  // does: two alike are two).
  let sentAgain = new Map();
  const sendAgain = (cmd, args, asText, acting, taken) => {
    if (acting) return send(cmd, args, asText, acting, taken);
    const key = JSON.stringify([cmd, args, asText]);
    let answer = sentAgain.get(key);
    if (answer && taken) taken();
    else if (!answer) sentAgain.set(key, (answer = send(cmd, args, asText, acting, taken)));
    return answer;
  };
  // The user's actions go one at a time, each once the app has taken in the one before (its
  // request answered, soon even for a slow call or with the stream away, since each is numbered
  // and its answer comes on the stream; the app hands calls to the core in the order their
  // requests come): sent at once they race over the browser's connections and come in any
  // order. Nothing but that answer lets the next go, so a busy machine makes them late, never
  // out of order. Every action stands in the line, the first of a burst too: the one made next,
  // in the same turn, waits for it. Polls go at once, wait for no one, and never stand in the line.
  let userTurn = Promise.resolve();
  // One kept for the app goes once no other tab keeps an earlier one (`acting`, where given).
  const inUserTurn = (go, acting) => {
    const mine = userTurn;
    let done;
    userTurn = new Promise((next) => (done = next));
    let released = false;
    const taken = () => {
      if (released) return;
      released = true;
      if (acting) letGoInOrder(acting);
      done();
    };
    return mine.then(() => (acting ? afterEarlierTabs(acting) : undefined)).then(() => go(taken));
  };
  // A user's action whose request found no app (sent while its stream was away, and no answer
  // came) is kept, and what the user does next is kept behind it: the app was not running, so it
  // had none of them. They go in the order they were made once the app is back: under this token
  // when its stream opens again, or with the calls waiting for the next token when the app was
  // started again. The page hears that the app is away while any is kept.
  // One whose numbered request failed with the app going (`numbered`: {call, entry}) is kept in its
  // place too: asked for again under its number should the same app answer, since it may have had
  // it; refused in words by an app started again, which cannot tell whether the one that went ran it.
  let heldForApp = [];
  // Nothing has answered here for a long while (`elsewhere`): the app may have been started at another
  // address, where it cannot have what this page keeps, so the page no longer says it is made
  // once the app is back. Since when nothing answered; 0 once something did.
  let unansweredSince = 0;
  const awayElsewhereMs = (/*PAGE_DEADLINES*/).awayElsewhereMs || 15000;
  const sayAway = (away) => {
    const elsewhere = away && unansweredSince > 0 && Date.now() - unansweredSince >= awayElsewhereMs;
    window.dispatchEvent(new CustomEvent("orvel:app-away", { detail: { away, elsewhere } }));
  };
  const holdForApp = (cmd, args, asText, acting, numbered) =>
    new Promise((resolve) => {
      // One whose request was out may have reached the app: it is not said to be unsent.
      if (!numbered) tellHeld(args, true);
      holdInOrder(acting);
      inOrder(heldForApp, { cmd, args, asText, acting, numbered, resolve });
      if (heldForApp.length === 1) sayAway(true);
    });
  const askOnceMore = (held, taken) =>
    new Promise((resolve) => {
      const { call, entry } = held.numbered;
      entry.resolve = resolve;
      entry.asking = false;
      onStream.set(call, entry);
      const keep = () => holdForApp(held.cmd, held.args, held.asText, held.acting, held.numbered);
      void askAgain(call, entry, keptOrFailed(new TypeError(failedText(held.cmd)), keep, resolve, (error) => resolve(Promise.reject(error))))
        .finally(() => taken());
    });
  const letKeptGo = (toToken) => {
    const held = heldForApp;
    if (!held.length) return;
    heldForApp = [];
    sayAway(false);
    let stoppedAt = 0;
    const refuseBehind = (entry) => {
      letGoInOrder(entry.acting);
      entry.resolve(Promise.reject(behindStoppedText));
    };
    for (const entry of held) {
      // One whose request was out as the app went may have been run by it: only that app is asked
      // for it again. A process started since never heard of it and would run it a second time (a
      // wipe, twice), so it is refused in words and the user checks.
      // A read changed nothing, whether or not it was made: it is asked afresh, in its place.
      const readAfresh = entry.numbered && onlyReads.has(entry.cmd) && (toToken || entry.numbered.entry.shown !== token);
      if (readAfresh) entry.numbered = null;
      if (entry.numbered && (toToken || entry.numbered.entry.shown !== token)) {
        // What the page wrote of itself is not the user's order: what came after it stands.
        if (!stoppedAt && handMade.has(entry.acting)) stoppedAt = entry.acting;
        letGoInOrder(entry.acting);
        entry.resolve(Promise.reject(new TypeError(stoppedText)));
        continue;
      }
      // Made now, those after it would come before its retry: the user's order is the user's, so
      // they are not made either, and the user does them again once that one is checked.
      if (stoppedAt) {
        refuseBehind(entry);
        continue;
      }
      if (!toToken && !entry.numbered && !readAfresh) tellHeld(entry.args, false);
      entry.resolve(toToken
        ? waitForToken(entry.cmd, entry.args, entry.asText, entry.acting)
        : inUserTurn((taken) => entry.numbered ? askOnceMore(entry, taken)
          : send(entry.cmd, entry.args, entry.asText, entry.acting, taken), entry.acting));
    }
    if (!stoppedAt) return;
    // Those made after it that already wait for the app's new token are behind it too.
    const behind = waitingForToken.filter((entry) => entry.acting > stoppedAt);
    waitingForToken = waitingForToken.filter((entry) => !behind.includes(entry));
    for (const entry of behind) refuseBehind(entry);
    if (behind.length || held.some((entry) => entry.acting > stoppedAt))
      window.dispatchEvent(new CustomEvent("orvel:not-sent", { detail: { text: behindStoppedText } }));
  };
  // Leaving the page would drop what it keeps of the user's: the browser asks first.
  window.addEventListener("beforeunload", (event) => {
    if (!heldForApp.length && !waitingForToken.some((entry) => entry.acting)) return;
    event.preventDefault();
    event.returnValue = "";
  });
  // How a call that reached no app, which may yet have had it, is refused.
  const stoppedText = /*STOPPED_TEXT*/;
  // How the user's actions kept behind one that may not have been made are refused, unsent.
  const behindStoppedText = "Not made: ORVEL OS stopped during an earlier action, which may not have been done: check it, then do this again.";
  // A read made while no app answers here: it changed nothing, so there is nothing to check.
  const awayReadText = "ORVEL OS is not running, so this could not be read: start it again.";
  // What a request that reached no app says: a read has nothing to check.
  const failedText = (cmd) => (onlyReads.has(cmd) ? awayReadText : stoppedText);
  const sendWaiting = () => {
    const waiting = waitingForToken;
    waitingForToken = [];
    sentAgain = new Map();
    for (const entry of waiting) {
      if (entry.acting) tellHeld(entry.args, false);
      if (entry.acting) entry.resolve(inUserTurn((taken) => sendAgain(entry.cmd, entry.args, entry.asText, entry.acting, taken), entry.acting));
      else entry.resolve(sendAgain(entry.cmd, entry.args, entry.asText, false));
    }
  };
  // Answers on this page's event stream: a call not answered at once has its request
  // ended and its answer sent on the stream, behind its events, so a call that waits long
  // holds none of the few connections a browser keeps to one address. The name is this
  // page's alone.
  const streamName = Array.from(crypto.getRandomValues(new Uint8Array(16)), (byte) => byte.toString(16).padStart(2, "0")).join("");
  let nextCall = 1;
  // Calls numbered for this page, by number, until answered: {shown, body, opened, open,
  // accepted, asking, retry, resolve}. `opened` counts the stream's losses: a call accepted under
  // an earlier one, or sent while none was open, may have had its answer sent where it can no
  // longer come.
  const onStream = new Map();
  const streamAnswersWaiting = () => Array.from(onStream.values()).filter((entry) => entry.accepted).length;
  let opened = 0;
  const lostText = /*LOST_ANSWER_TEXT*/;
  // The app keeps a numbered call's answer and runs a number once, so the page asks for it
  // again under its number: a call the app finished while the stream was away is answered,
  // one still running is joined (its answer comes on the stream open when it ends), and one
  // the app never had runs now. Nothing the app did is reported lost, and a write the user is
  // told to try again did not happen.
  const numberedHeaders = (shown, call) => ({
    "Authorization": "Bearer " + shown,
    "Content-Type": "application/json",
    "X-Orvel-Answer-Stream": streamName,
    "X-Orvel-Call": String(call),
    // Every call below the oldest still waiting has its answer: the app need keep none of them.
    "X-Orvel-Settled-Below": String(Math.min(call, ...onStream.keys())),
  });
  const settleNumbered = (call, entry, envelope) => {
    if (onStream.get(call) !== entry) return;
    onStream.delete(call);
    entry.resolve(envelope);
  };
  // A call asked for in vain may still be held by the app (the drop that took the stream can take
  // the ask too): it is asked again once the stream is back, or after a while it is open.
  const askLater = (call, entry) => {
    entry.accepted = true;
    if (caughtUp < 0) return;
    entry.retry = Math.min(5000, (entry.retry || 125) * 2);
    setTimeout(() => void askAgain(call, entry, null), entry.retry);
  };
  // `failed` is told when a request cannot reach the app (true: the app here could not prove itself);
  // without one the call waits, as only the app saying it does not hold the call reports it lost.
  const askAgain = (call, entry, failed) => {
    if (entry.asking || onStream.get(call) !== entry) return Promise.resolve();
    // Under another token the app that had the call is gone, and another would run it afresh. One
    // whose request never got an answer is kept, when it is the user's (`failed.keeps`).
    if (entry.shown !== token) {
      onStream.delete(call);
      if (failed && failed.keeps) failed(true);
      else if (entry.afresh) entry.resolve(entry.afresh(true));
      else entry.resolve({ ok: false, error: lostText });
      return Promise.resolve();
    }
    // Never to a shell that has not proved itself: asked once it has, and what waited on the
    // request that failed fails as it would have once it is clear none will.
    if (!vouched) {
      if (!failed) return Promise.resolve();
      return new Promise((resolve) => whenVouched((good) => {
        if (good) return resolve(askAgain(call, entry, failed));
        if (onStream.get(call) === entry) {
          onStream.delete(call);
          // Refused here, the app was started again with another token: a read goes under that.
          if (entry.afresh && refused) entry.resolve(entry.afresh(false));
          else failed(true);
        }
        resolve();
      }));
    }
    entry.asking = true;
    const asked = { opened, open: caughtUp >= 0 };
    return fetch("/__orvel/ipc", { method: "POST", headers: numberedHeaders(entry.shown, call), body: entry.body }).then((response) => {
      entry.asking = false;
      if (response.status === 401) {
        if (response.body) response.body.cancel().catch(() => {});
        refusedWith(entry.shown);
        return settleNumbered(call, entry, { ok: false, error: lostText });
      }
      const numbered = response.headers.get("X-Orvel-Events-Sent");
      if (response.status === 202 && response.headers.get("X-Orvel-Answer") === "stream") {
        if (response.body) response.body.cancel().catch(() => {});
        entry.accepted = true;
        // Asked while no stream was open, or the stream went since: asked again once one is.
        if ((!asked.open || asked.opened !== opened) && caughtUp >= 0) void askAgain(call, entry, failed);
        return;
      }
      return response.json()
        .catch(() => ({ ok: false, error: "ORVEL OS browser shell answered HTTP " + response.status }))
        .then((envelope) => afterItsEvents(Number(numbered || 0), envelope))
        .then((envelope) => settleNumbered(call, entry, envelope));
    }, (error) => {
      entry.asking = false;
      if (onStream.get(call) !== entry) return;
      if (!failed) return askLater(call, entry);
      onStream.delete(call);
      failed(false);
    });
  };
  // The stream went: each accepted call is asked for at once (what the app finished is had now);
  // those still running, or not reached, are asked for again once the stream is back. An app
  // restarted says it does not hold them by refusing their token.
  const streamLost = () => {
    opened += 1;
    askAll();
  };
  const askAll = () => {
    for (const [call, entry] of Array.from(onStream))
      if (entry.accepted) void askAgain(call, entry, null);
  };
  // A numbered call whose request could not be made goes again once, under its number, in the
  // order such calls were made; when that cannot be made either, the first failure stands.
  // A user's action is then kept for the app's return, in its place (`keep`), not refused.
  let againTurn = Promise.resolve();
  const sendOnceMore = (call, entry, error, keep) =>
    new Promise((resolve, reject) => {
      entry.resolve = resolve;
      againTurn = againTurn.then(() => askAgain(call, entry, keptOrFailed(error, keep, resolve, reject))).catch(() => {});
    });
  // Whether the app is still here decides: gone, the action is kept; here, the failure stands.
  const keptOrFailed = (error, keep, resolve, reject) => Object.assign((appGone) => {
    if (!keep) return reject(error);
    if (appGone) return resolve(keep());
    void askProof(token).then((outcome) => (outcome === "proven" ? reject(error) : resolve(keep())));
  }, { keeps: Boolean(keep) });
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
    if (acting && !taken) return inUserTurn((next) => send(cmd, args, asText, acting, next));
    if (acting && heldForApp.length && !refused) {
      if (taken) taken();
      return holdForApp(cmd, args, asText, acting);
    }
    // Said again for each call, so a page whose listener came after the first refusal hears it.
    if (refused) {
      if (taken) taken();
      refusedWith(token);
      return waitForToken(cmd, args, asText, acting);
    }
    // Every call waits then, so calls go in the order they were made.
    if (linking || (events && caughtUp < 0 && events.readyState === EventSource.CONNECTING)) {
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
    if (!vouched) {
      if (taken) taken();
      if (acting) return holdForApp(cmd, args, asText, acting);
      return Promise.reject(new TypeError(awayReadText));
    }
    const notSent = whyNotSent(args);
    if (notSent) {
      if (taken) taken();
      return Promise.resolve({ ok: false, error: notSent });
    }
    const shown = token;
    const streamWasOpen = caughtUp >= 0;
    const body = bodyOf(cmd, args);
    // A large answer read as bytes comes on its own request; the rest on the stream once it is
    // open, and the user's actions on it also while it is away, so none holds the next one.
    let call = 0;
    let entry = null;
    let answered = null;
    let headers = { "Authorization": "Bearer " + shown, "Content-Type": "application/json" };
    if (!asText && (caughtUp >= 0 || acting)) {
      call = nextCall++;
      entry = { shown, body, opened, open: caughtUp >= 0, accepted: false, asking: false, retry: 0, resolve: null, afresh: null };
      // A read of the page's own changed nothing: cut off by a restart, it is asked of the app
      // started again (`renewed`: its token is had already), not reported lost.
      if (!acting && onlyReads.has(cmd))
        entry.afresh = (renewed) => (renewed ? sendAgain(cmd, args, asText, false) : waitForToken(cmd, args, asText, 0));
      answered = new Promise((resolve) => (entry.resolve = resolve));
      onStream.set(call, entry);
      headers = numberedHeaders(shown, call);
    }
    const forget = () => {
      if (call && onStream.get(call) === entry) onStream.delete(call);
    };
    return fetch("/__orvel/ipc", { method: "POST", headers, body }).then((response) => {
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
        if (onStream.get(call) === entry) {
          entry.accepted = true;
          // Sent with no stream open, or the stream went while the request was out: its answer
          // may have gone where it cannot come. With none open now, the stream's return asks.
          if ((!entry.open || entry.opened !== opened) && caughtUp >= 0) void askAgain(call, entry, null);
        }
        return answered;
      }
      forget();
      const after = Number(numbered || 0);
      return (asText ? response.blob().then(openBlob) : response.json())
        .catch(() => ({ ok: false, error: "ORVEL OS browser shell answered HTTP " + response.status }))
        .then((envelope) => (shown === token ? afterItsEvents(after, envelope) : envelope));
    }, () => {
      if (acting && !streamWasOpen && caughtUp < 0 && !refused && shown === token) {
        forget();
        const kept = holdForApp(cmd, args, asText, acting);
        if (taken) taken();
        return kept;
      }
      if (taken) taken();
      // A failed request rejects as the browser's own failure does (a TypeError), in words.
      const failure = new TypeError(failedText(cmd));
      const keep = acting ? () => holdForApp(cmd, args, asText, acting, { call, entry }) : null;
      if (call && onStream.get(call) === entry) return sendOnceMore(call, entry, failure, keep);
      return Promise.reject(failure);
    });
  };
  // Given once the shell here proved itself; null once it did not.
  const eventStreamFor = (event) =>
    new Promise((resolve) => whenVouched((good) => resolve(good
      ? location.origin + "/__orvel/events?token=" + encodeURIComponent(token) + "&only=" + encodeURIComponent(event) + "&from=" + streamName
      : null)));
  let events = null;
  // From the stream's loss until it is open again, or until the shell here failed to prove
  // itself on the first ask: calls wait for it meanwhile.
  let linking = false;
  let linkTurn = 0;
  // A new token's calls that waited go once the shell proved it holds that one.
  let renewing = false;
  // The stream is opened only to a shell that proved itself, and asked for again, ever later,
  // while nothing answers (over a restart nothing listens for a while); something that answers
  // without the proof is an app started again with another token, or another program.
  let streamFailures = 0;
  const listenForEvents = (failures = 0) => {
    if (events) events.close();
    events = null;
    vouched = false;
    streamLost();
    caughtUp = -1;
    releaseHeld();
    linking = true;
    streamFailures = failures;
    link(token, ++linkTurn, 0, false);
  };
  // A stream that failed before it opened is opened again after a while, and the shell is asked
  // to prove itself once more just before: calls meanwhile go to the shell that just did.
  const link = (shown, turn, tried, waited) => {
    if (turn !== linkTurn || shown !== token) return;
    askProof(shown).then((outcome) => {
      if (turn !== linkTurn || shown !== token) return;
      if (outcome !== "unreachable") unansweredSince = 0;
      else if (!unansweredSince) unansweredSince = Date.now();
      else if (heldForApp.length) sayAway(true);
      if (outcome === "proven") {
        vouched = true;
        proofSettled(true);
        if (streamFailures && !waited) {
          linking = false;
          letWaitingGo();
          return void setTimeout(() => link(shown, turn, 0, true), Math.min(2000, 125 * 2 ** streamFailures));
        }
        return openStream(shown);
      }
      vouched = false;
      const answered = outcome !== "unreachable";
      if (tried === 0 || answered) {
        linking = false;
        proofSettled(false);
        // Refused before the calls that waited go, so they wait for the next token too.
        if (answered) refusedWith(shown, outcome === "unproven");
        letWaitingGo();
      }
      if (answered) return;
      setTimeout(() => link(shown, turn, tried + 1, false), Math.min(2000, 125 * 2 ** tried));
    });
  };
  const openStream = (shown) => {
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
      linking = false;
      caughtUp = Number(message.data) || 0;
      releaseHeld();
      // What the app answered while the stream was away is asked for now.
      askAll();
      if (renewing) {
        renewing = false;
        // Any still kept join those waiting for this token, each in its place.
        letKeptGo(true);
        sendWaiting();
      }
      letWaitingGo();
      letKeptGo(false);
    });
    source.onmessage = (message) => {
      try { dispatchText(message.data); } catch (error) { console.error("ORVEL OS event unreadable", error); }
      if (source !== events || caughtUp < 0) return;
      caughtUp = Math.max(caughtUp, Number(message.lastEventId) || 0);
      releaseHeld();
    };
    // The browser would open it again itself, with the token, to whatever answers then: the
    // page closes it and opens it again once the shell here proved itself anew.
    source.onerror = () => {
      if (source !== events) return;
      source.close();
      // Answers sent while the stream is away do not come. Calls waiting for the stream go once
      // the shell here is known again; a stream that never opened is asked for again later.
      const failures = caughtUp < 0 ? streamFailures + 1 : 0;
      listenForEvents(failures);
    };
    events = source;
  };
  listenForEvents();
  window.addEventListener("hashchange", () => {
    if (!takeToken()) return;
    refused = false;
    renewing = true;
    listenForEvents();
    window.dispatchEvent(new Event("orvel:session-renewed"));
  });
)JS";

// The deadlines of the page's own that a setting shortens or lengthens (tests do), by the name the
// page reads: whole milliseconds, at least 1.
nlohmann::json page_deadlines() {
    constexpr std::pair<const char*, const char*> settings[] = {
        {"ORVEL_PAGE_UNKNOWN_TURN_GRACE_MS", "unknownTurnGraceMs"},
        {"ORVEL_PAGE_QUIET_TURN_MS", "quietTurnMs"},
        {"ORVEL_PAGE_AWAY_ELSEWHERE_MS", "awayElsewhereMs"},
    };
    auto deadlines = nlohmann::json::object();
    for (const auto& [setting, name] : settings)
        if (auto value = milliseconds_setting(setting)) deadlines[name] = value->count();
    return deadlines;
}

std::string with_transport(std::string_view transport, const std::vector<std::string>& read_only_commands) {
    std::string script(kIpcObject);
    constexpr std::string_view marker = "/*TRANSPORT*/";
    script.replace(script.find(marker), marker.size(), transport);
    constexpr std::string_view reads = "/*READ_ONLY_COMMANDS*/";
    script.replace(script.find(reads), reads.size(), nlohmann::json(read_only_commands).dump());
    constexpr std::string_view stopped = "/*STOPPED_TEXT*/";
    if (auto at = script.find(stopped); at != std::string::npos)
        script.replace(at, stopped.size(), nlohmann::json(std::string(kStoppedBeforeAnswerText)).dump());
    // The shell's own words, written once: a JSON string is a JavaScript string literal.
    constexpr std::string_view lost = "/*LOST_ANSWER_TEXT*/";
    const std::string text = nlohmann::json(std::string(kLostAnswerText)).dump();
    for (auto at = script.find(lost); at != std::string::npos; at = script.find(lost, at + text.size()))
        script.replace(at, lost.size(), text);
    constexpr std::string_view label = "/*PROOF_LABEL*/";
    if (auto at = script.find(label); at != std::string::npos)
        script.replace(at, label.size(), nlohmann::json(std::string(kBrowserProofLabel)).dump());
    constexpr std::string_view deadlines = "/*PAGE_DEADLINES*/";
    const std::string set = page_deadlines().dump();
    for (auto at = script.find(deadlines); at != std::string::npos; at = script.find(deadlines, at + set.size()))
        script.replace(at, deadlines.size(), set);
    return script;
}

}  // namespace

// The desktop shell keeps no calls over a restart, so it tells no poll from an action.
std::string desktop_page_bridge_script() { return with_transport(kDesktopTransport, {}); }

std::string browser_page_bridge_script(const std::vector<std::string>& read_only_commands) {
    return with_transport(kBrowserTransport, read_only_commands);
}

}  // namespace orvel::platform
