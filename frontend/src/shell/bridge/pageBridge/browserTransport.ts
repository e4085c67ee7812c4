import type { BridgeConfig } from "./bridgeConfig";
import { awayReadText, behindStoppedText, browserShellAnsweredText, restartedLine, unreadableAnswerText } from "./bridgeTexts";
import type { BrowserPage, EventSourceLike } from "./browserPage";
import { actionOrder } from "./actionOrder";
import { openBlob, type Envelope } from "./envelope";
import { randomHex } from "./hex";
import { sessionToken } from "./sessionToken";
import { shellProof } from "./shellProof";
import { callBody, type Call, type PageSide, type Transport } from "./transport";

type Answer = Envelope | Promise<Envelope>;
type Resolve = (answer: Answer) => void;
// Told once the app has answered the request (or it failed): the next of the user's actions may go.
type Taken = () => void;

// A call numbered for this page, kept by number until answered. `opened` counts the stream's
// losses: a call accepted under an earlier one, or sent while none was open, may have had its
// answer sent where it can no longer come.
interface Numbered {
  shown: string;
  body: string;
  opened: number;
  open: boolean;
  accepted: boolean;
  asking: boolean;
  retry: number;
  resolve: Resolve;
  // A read of the page's own: cut off by a restart, it is asked of the app started again.
  afresh: ((renewed: boolean) => Answer) | null;
}

// What waits for a request that cannot reach the app: told true when the app here could not
// prove itself. `keeps`: the user's action is kept for the app then, not refused.
type Failed = ((appGone: boolean) => void) & { keeps: boolean };

// A user's action kept for the app, or a call waiting for the next token.
interface Kept {
  call: Call;
  resolve: Resolve;
  // Its request was out as the app went: asked for again under that number.
  numbered?: { call: number; entry: Numbered } | null;
}
interface WaitingForToken extends Kept {
  key: string;
  joinable: boolean;
  answer: Promise<Envelope>;
}

// A bound of polls kept for the next token: past it the page reads afresh under the new token.
const mostWaiting = 200;

// The browser shell's transport: calls over HTTP with the page's token, answers on the page's
// event stream, the user's actions kept in their order over the app's absence and restarts.
export function browserTransport(page: BrowserPage, config: BridgeConfig, side: PageSide): Transport {
  const { onlyReads } = side;
  const lostText = config.lostAnswerText;
  const stoppedText = config.stoppedText;
  const session = sessionToken(page);
  session.take();
  const askProof = shellProof(page, config.proofLabel);
  const say = (name: string, detail?: unknown) =>
    page.window.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail }));
  // Kept for the app, waiting for the next token, or being decided between the two: its lock holds.
  const isKept = (acting: number) =>
    deciding.has(acting) || heldForApp.some((entry) => entry.call.acting === acting) || waitingForToken.some((entry) => entry.call.acting === acting);
  const deciding = new Set<number>();
  const order = actionOrder(
    page,
    (behind) => say("orvel:held-behind", { behind }),
    isKept,
    (holding) => say("orvel:holding-others", { holding }),
  );
  const keyOf = (call: Call) => JSON.stringify([call.cmd, call.args, call.asText]);
  // What a request that reached no app says: a read has nothing to check.
  const failedText = (cmd: string) => (onlyReads.has(cmd) ? awayReadText : stoppedText);

  // Whether the shell answering here proved itself since the stream last went. Until it has,
  // nothing carrying the token goes out: the user's actions are held, reads are refused.
  let vouched = false;
  // What waits to learn whether the shell proves itself: told true once it has, false once
  // something else answered or nothing did.
  let waitingForProof: ((good: boolean) => void)[] = [];
  const whenVouched = (go: (good: boolean) => void) => {
    if (vouched) go(true);
    else waitingForProof.push(go);
  };
  // How the last ask of the shell here ended since the stream went; null while it is asked.
  let lastProof: boolean | null = null;
  const proofSettled = (good: boolean) => {
    lastProof = good;
    const waiting = waitingForProof;
    waitingForProof = [];
    for (const go of waiting) go(good);
  };

  // The page hears (a window event, not a core one) each refusal of the token in
  // use, so a page whose listener came late still hears the next; a refusal of a
  // call sent with an earlier token is no news.
  let refused = false;
  const refusedWith = (shown: string, byThisApp = true) => {
    if (shown !== session.token) return;
    refused = true;
    letKeptGo(true);
    const restarted = byThisApp && shown !== "" && shown === session.proven;
    say("orvel:session-refused", { restarted });
  };

  // Calls refused for their token wait for the next token and then go again: the app
  // refused them unread, so nothing ran twice, and the page keeps what it showed and
  // what the user typed over a restart. The order kept: the user's own actions go in
  // the order they were made; each poll's one waiting call goes anywhere among them.
  // A tab can be left refused for hours while its polls go on: a read the user did
  // not just make joins the same call already waiting, so each poll keeps one. Past a
  // bound of polls the rest is not kept. What the user did is all kept, however much.
  let waitingForToken: WaitingForToken[] = [];
  // An action goes in behind those made before it, ahead of any made after it that wait already
  // (one whose request failed waits again in its place); a poll goes last.
  const inOrder = <T extends Kept>(list: T[], item: T) => {
    let at = list.length;
    const acting = item.call.acting;
    if (acting) while (at > 0 && (!list[at - 1].call.acting || list[at - 1].call.acting > acting)) at -= 1;
    list.splice(at, 0, item);
  };
  const waitForToken = (call: Call): Promise<Envelope> => {
    const key = keyOf(call);
    const joined = call.acting ? undefined : waitingForToken.find((entry) => entry.joinable && entry.key === key);
    if (joined) return joined.answer;
    if (!call.acting && waitingForToken.filter((entry) => !entry.call.acting).length >= mostWaiting)
      return Promise.resolve({ ok: false, error: restartedLine });
    let resolve: Resolve = () => {};
    const answer = new Promise<Envelope>((settle) => (resolve = settle));
    if (call.acting) side.tellHeld(call.args, true);
    order.hold(call.acting);
    inOrder(waitingForToken, { call, key, joinable: !call.acting, answer, resolve });
    return answer;
  };
  // A browser queues requests behind its few connections, so refusals of calls made before
  // the new token can come back after it: such a call the user did not just make takes the
  // answer of the same call gone again under this token, so a poll still keeps one (a write never
  // does: two alike are two).
  let sentAgain = new Map<string, Promise<Envelope>>();
  const sendAgain = (call: Call, taken?: Taken): Promise<Envelope> => {
    if (call.acting) return send(call, taken);
    const key = keyOf(call);
    let answer = sentAgain.get(key);
    if (answer && taken) taken();
    else if (!answer) sentAgain.set(key, (answer = send(call, taken)));
    return answer;
  };

  // The user's actions go one at a time, each once the app has taken in the one before (its
  // request answered, soon even for a slow call or with the stream away, since each is numbered
  // and its answer comes on the stream; the app hands calls to the core in the order their
  // requests come): sent at once they race over the browser's connections and come in any
  // order. Nothing but that answer lets the next go, so a busy machine makes them late, never
  // out of order. Every action stands in the line, the first of a burst too: the one made next,
  // in the same turn, waits for it. Polls go at once, wait for no one, and never stand in the line.
  let userTurn: Promise<void> = Promise.resolve();
  // One kept for the app goes once no other tab keeps an earlier one (`acting`, where given).
  const inUserTurn = (go: (taken: Taken) => Answer, acting?: number): Promise<Envelope> => {
    const mine = userTurn;
    let done = () => {};
    userTurn = new Promise<void>((next) => (done = next));
    let released = false;
    const taken = () => {
      if (released) return;
      released = true;
      if (acting) order.letGo(acting);
      done();
    };
    return mine.then(() => (acting ? order.afterEarlierTabs(acting) : undefined)).then(() => go(taken));
  };

  // A user's action whose request found no app (sent while its stream was away, and no answer
  // came) is kept, and what the user does next is kept behind it: the app was not running, so it
  // had none of them. They go in the order they were made once the app is back: under this token
  // when its stream opens again, or with the calls waiting for the next token when the app was
  // started again. The page hears that the app is away while any is kept.
  // One whose numbered request failed with the app going (`numbered`) is kept in its place too:
  // asked for again under its number should the same app answer, since it may have had it;
  // refused in words by an app started again, which cannot tell whether the one that went ran it.
  let heldForApp: Kept[] = [];
  // Nothing has answered here for a long while (`elsewhere`): the app may have been started at another
  // address, where it cannot have what this page keeps, so the page no longer says it is made
  // once the app is back. Since when nothing answered; 0 once something did.
  let unansweredSince = 0;
  const awayElsewhereMs = config.pageDeadlines.awayElsewhereMs || 15000;
  const sayAway = (away: boolean) => {
    const elsewhere = away && unansweredSince > 0 && Date.now() - unansweredSince >= awayElsewhereMs;
    say("orvel:app-away", { away, elsewhere });
  };
  const holdForApp = (call: Call, numbered?: Kept["numbered"]): Promise<Envelope> =>
    new Promise((resolve) => {
      // One whose request was out may have reached the app: it is not said to be unsent.
      if (!numbered) side.tellHeld(call.args, true);
      order.hold(call.acting);
      inOrder(heldForApp, { call, numbered, resolve });
      if (heldForApp.length === 1) sayAway(true);
    });
  const askOnceMore = (held: Kept, taken: Taken): Promise<Envelope> =>
    new Promise((resolve) => {
      const { call, entry } = held.numbered!;
      entry.resolve = resolve;
      entry.asking = false;
      onStream.set(call, entry);
      const keep = () => holdForApp(held.call, held.numbered);
      void askAgain(
        call,
        entry,
        keptOrFailed(new TypeError(failedText(held.call.cmd)), keep, resolve, (error) => resolve(Promise.reject(error)), held.call.acting),
      ).finally(() => taken());
    });
  const letKeptGo = (toToken: boolean) => {
    const held = heldForApp;
    if (!held.length) return;
    heldForApp = [];
    sayAway(false);
    let stoppedAt = 0;
    const refuseBehind = (entry: Kept) => {
      order.letGo(entry.call.acting);
      entry.resolve(Promise.reject(behindStoppedText));
    };
    for (const entry of held) {
      const { call } = entry;
      // One whose request was out as the app went may have been run by it: only that app is asked
      // for it again. A process started since never heard of it and would run it a second time (a
      // wipe, twice), so it is refused in words and the user checks.
      // A read changed nothing, whether or not it was made: it is asked afresh, in its place.
      const readAfresh = Boolean(entry.numbered && onlyReads.has(call.cmd) && (toToken || entry.numbered.entry.shown !== session.token));
      if (readAfresh) entry.numbered = null;
      if (entry.numbered && (toToken || entry.numbered.entry.shown !== session.token)) {
        // What the page wrote of itself is not the user's order: what came after it stands.
        if (!stoppedAt && side.isHandMade(call.acting)) stoppedAt = call.acting;
        order.letGo(call.acting);
        entry.resolve(Promise.reject(new TypeError(stoppedText)));
        continue;
      }
      // Made now, those after it would come before its retry: the user's order is the user's, so
      // they are not made either, and the user does them again once that one is checked.
      if (stoppedAt) {
        refuseBehind(entry);
        continue;
      }
      if (!toToken && !entry.numbered && !readAfresh) side.tellHeld(call.args, false);
      entry.resolve(
        toToken
          ? waitForToken(call)
          : inUserTurn((taken) => (entry.numbered ? askOnceMore(entry, taken) : send(call, taken)), call.acting),
      );
    }
    if (!stoppedAt) return;
    // Those made after it that already wait for the app's new token are behind it too.
    const behind = waitingForToken.filter((entry) => entry.call.acting > stoppedAt);
    waitingForToken = waitingForToken.filter((entry) => !behind.includes(entry));
    for (const entry of behind) refuseBehind(entry);
    if (behind.length || held.some((entry) => entry.call.acting > stoppedAt)) say("orvel:not-sent", { text: behindStoppedText });
  };
  // Leaving the page would drop what it keeps of the user's: the browser asks first.
  page.window.addEventListener("beforeunload", (event) => {
    if (!heldForApp.length && !waitingForToken.some((entry) => entry.call.acting)) return;
    event.preventDefault();
    event.returnValue = "";
  });
  const sendWaiting = () => {
    const waiting = waitingForToken;
    waitingForToken = [];
    sentAgain = new Map();
    for (const entry of waiting) {
      if (entry.call.acting) {
        side.tellHeld(entry.call.args, false);
        entry.resolve(inUserTurn((taken) => sendAgain(entry.call, taken), entry.call.acting));
      } else entry.resolve(sendAgain(entry.call));
    }
  };

  // Answers on this page's event stream: a call not answered at once has its request
  // ended and its answer sent on the stream, behind its events, so a call that waits long
  // holds none of the few connections a browser keeps to one address. The name is this
  // page's alone.
  const streamName = randomHex(page.crypto, 16);
  let nextCall = 1;
  const onStream = new Map<number, Numbered>();
  let opened = 0;
  // The app keeps a numbered call's answer and runs a number once, so the page asks for it
  // again under its number: a call the app finished while the stream was away is answered,
  // one still running is joined (its answer comes on the stream open when it ends), and one
  // the app never had runs now. Nothing the app did is reported lost, and a write the user is
  // told to try again did not happen.
  const numberedHeaders = (shown: string, call: number): Record<string, string> => ({
    "Authorization": "Bearer " + shown,
    "Content-Type": "application/json",
    "X-Orvel-Answer-Stream": streamName,
    "X-Orvel-Call": String(call),
    // Every call below the oldest still waiting has its answer: the app need keep none of them.
    "X-Orvel-Settled-Below": String(Math.min(call, ...onStream.keys())),
  });
  const settleNumbered = (call: number, entry: Numbered, envelope: Envelope) => {
    if (onStream.get(call) !== entry) return;
    onStream.delete(call);
    entry.resolve(envelope);
  };
  // A call asked for in vain may still be held by the app (the drop that took the stream can take
  // the ask too): it is asked again once the stream is back, or after a while it is open.
  const askLater = (call: number, entry: Numbered) => {
    entry.accepted = true;
    if (caughtUp < 0) return;
    entry.retry = Math.min(5000, (entry.retry || 125) * 2);
    setTimeout(() => void askAgain(call, entry, null), entry.retry);
  };
  // `failed` is told when a request cannot reach the app (true: the app here could not prove itself);
  // without one the call waits, as only the app saying it does not hold the call reports it lost.
  const askAgain = (call: number, entry: Numbered, failed: Failed | null): Promise<void> => {
    if (entry.asking || onStream.get(call) !== entry) return Promise.resolve();
    // Under another token the app that had the call is gone, and another would run it afresh. One
    // whose request never got an answer is kept, when it is the user's (`failed.keeps`).
    if (entry.shown !== session.token) {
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
      return new Promise((resolve) =>
        whenVouched((good) => {
          if (good) return resolve(askAgain(call, entry, failed));
          if (onStream.get(call) === entry) {
            onStream.delete(call);
            // Refused here, the app was started again with another token: a read goes under that.
            if (entry.afresh && refused) entry.resolve(entry.afresh(false));
            else failed(true);
          }
          resolve();
        }),
      );
    }
    entry.asking = true;
    const asked = { opened, open: caughtUp >= 0 };
    return page.fetch("/__orvel/ipc", { method: "POST", headers: numberedHeaders(entry.shown, call), body: entry.body }).then(
      (response): void | Promise<void> => {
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
        return response
          .json()
          .catch((): Envelope => ({ ok: false, error: browserShellAnsweredText(response.status) }))
          .then((envelope) => afterItsEvents(Number(numbered || 0), envelope))
          .then((envelope) => settleNumbered(call, entry, envelope));
      },
      () => {
        entry.asking = false;
        if (onStream.get(call) !== entry) return;
        if (!failed) return askLater(call, entry);
        onStream.delete(call);
        failed(false);
      },
    );
  };
  // The stream went: each accepted call is asked for at once (what the app finished is had now);
  // those still running, or not reached, are asked for again once the stream is back. An app
  // restarted says it does not hold them by refusing their token.
  const streamLost = () => {
    opened += 1;
    askAll();
  };
  const askAll = () => {
    for (const [call, entry] of Array.from(onStream)) if (entry.accepted) void askAgain(call, entry, null);
  };
  // A numbered call whose request could not be made goes again once, under its number, in the
  // order such calls were made; when that cannot be made either, the first failure stands.
  // A user's action is then kept for the app's return, in its place (`keep`), not refused.
  let againTurn: Promise<void> = Promise.resolve();
  const sendOnceMore = (call: number, entry: Numbered, error: TypeError, keep: (() => Answer) | null, acting: number): Promise<Envelope> =>
    new Promise((resolve, reject) => {
      entry.resolve = resolve;
      againTurn = againTurn.then(() => askAgain(call, entry, keptOrFailed(error, keep, resolve, reject, acting))).catch(() => {});
    });
  // Whether the app is still here decides: gone, the action is kept; here, the failure stands. While
  // that is asked, the action holds its place for the tabs of this address.
  const keptOrFailed = (error: TypeError, keep: (() => Answer) | null, resolve: Resolve, reject: (error: unknown) => void, acting = 0): Failed =>
    Object.assign(
      (appGone: boolean) => {
        if (!keep) return reject(error);
        if (appGone) return resolve(keep());
        if (acting) deciding.add(acting);
        void askProof(session.token).then((outcome) => {
          deciding.delete(acting);
          if (outcome === "proven") {
            reject(error);
            order.letGo(acting);
          } else resolve(keep());
        });
      },
      { keeps: Boolean(keep) },
    );

  // The core sends a call's events before it answers; the answer comes on another
  // connection and can overtake them. It carries the number of events sent before
  // it, and waits until the stream has brought them, so the page sees them first.
  // `caughtUp` is the number of the stream's last event, -1 while the stream is
  // not open: what went missing then can no longer come, so nothing waits for it.
  let caughtUp = -1;
  let awaitingEvents: { after: number; release: () => void }[] = [];
  const releaseAwaitingEvents = () => {
    const ready = awaitingEvents.filter((entry) => caughtUp < 0 || entry.after <= caughtUp);
    awaitingEvents = awaitingEvents.filter((entry) => !ready.includes(entry));
    for (const entry of ready) entry.release();
  };
  const afterItsEvents = (after: number, envelope: Envelope): Answer => {
    if (!(after > caughtUp) || caughtUp < 0) return envelope;
    return new Promise((resolve) => {
      // A stream that stalls while open holds an answer no longer than this.
      const timer = setTimeout(() => {
        awaitingEvents = awaitingEvents.filter((entry) => entry !== waiting);
        resolve(envelope);
      }, 10000);
      const waiting = {
        after,
        release: () => {
          clearTimeout(timer);
          resolve(envelope);
        },
      };
      awaitingEvents.push(waiting);
    });
  };
  // Calls made while the stream opens wait for it (a page's first calls come before it is
  // open), so none of them holds a connection; a stream that fails or stalls lets them go.
  let waitingForStream: (() => void)[] = [];
  let streamWaitTimer: ReturnType<typeof setTimeout> | undefined;
  const letWaitingGo = () => {
    clearTimeout(streamWaitTimer);
    const waiting = waitingForStream;
    waitingForStream = [];
    for (const go of waiting) go();
  };
  // A call that found the token refused waits for the next; said again for each call, so a page
  // whose listener came after the first refusal hears it.
  const refusedNow = (call: Call, taken?: Taken): Promise<Envelope> => {
    if (taken) taken();
    refusedWith(session.token);
    return waitForToken(call);
  };
  const send = (call: Call, taken?: Taken): Promise<Envelope> => {
    if (call.acting && !taken) return inUserTurn((next) => send(call, next));
    if (call.acting && heldForApp.length && !refused) {
      if (taken) taken();
      return holdForApp(call);
    }
    if (refused) return refusedNow(call, taken);
    // Every call waits then, so calls go in the order they were made.
    if (linking || (events && caughtUp < 0 && events.readyState === page.EventSource.CONNECTING)) {
      if (waitingForStream.length === 0) streamWaitTimer = setTimeout(letWaitingGo, 2000);
      return new Promise((resolve) => waitingForStream.push(() => resolve(sendNow(call, taken))));
    }
    return sendNow(call, taken);
  };
  const sendNow = (call: Call, taken?: Taken): Promise<Envelope> => {
    if (refused) return refusedNow(call, taken);
    if (!vouched) {
      if (taken) taken();
      if (call.acting) return holdForApp(call);
      return Promise.reject(new TypeError(awayReadText));
    }
    const notSent = side.whyNotSent(call.args);
    if (notSent) {
      if (taken) taken();
      return Promise.resolve({ ok: false, error: notSent });
    }
    const { cmd, asText, acting } = call;
    const shown = session.token;
    const streamWasOpen = caughtUp >= 0;
    const body = callBody(call);
    // A large answer read as bytes comes on its own request; the rest on the stream once it is
    // open, and the user's actions on it also while it is away, so none holds the next one.
    let number = 0;
    let entry: Numbered | null = null;
    let answered: Promise<Envelope> | null = null;
    let headers: Record<string, string> = { "Authorization": "Bearer " + shown, "Content-Type": "application/json" };
    if (!asText && (caughtUp >= 0 || acting)) {
      number = nextCall++;
      const made: Numbered = { shown, body, opened, open: caughtUp >= 0, accepted: false, asking: false, retry: 0, resolve: () => {}, afresh: null };
      // A read of the page's own changed nothing: cut off by a restart, it is asked of the app
      // started again (`renewed`: its token is had already), not reported lost.
      if (!acting && onlyReads.has(cmd)) made.afresh = (renewed) => (renewed ? sendAgain(call) : waitForToken(call));
      answered = new Promise((resolve) => (made.resolve = resolve));
      onStream.set(number, made);
      headers = numberedHeaders(shown, number);
      entry = made;
    }
    const forget = () => {
      if (number && onStream.get(number) === entry) onStream.delete(number);
    };
    return page.fetch("/__orvel/ipc", { method: "POST", headers, body }).then(
      (response): Answer => {
        if (taken) taken();
        if (response.status === 401) {
          forget();
          refusedWith(shown);
          return shown === session.token ? waitForToken(call) : sendAgain(call);
        }
        const numbered = response.headers.get("X-Orvel-Events-Sent");
        if (numbered !== null) session.prove(shown);
        if (number && response.status === 202 && response.headers.get("X-Orvel-Answer") === "stream") {
          if (response.body) response.body.cancel().catch(() => {});
          if (onStream.get(number) === entry) {
            entry!.accepted = true;
            // Sent with no stream open, or the stream went while the request was out: its answer
            // may have gone where it cannot come. With none open now, the stream's return asks.
            if ((!entry!.open || entry!.opened !== opened) && caughtUp >= 0) void askAgain(number, entry!, null);
          }
          return answered!;
        }
        forget();
        const after = Number(numbered || 0);
        return (asText ? response.blob().then(openBlob) : (response.json() as Promise<Envelope>))
          .catch((): Envelope => ({ ok: false, error: browserShellAnsweredText(response.status) }))
          .then((envelope) => (shown === session.token ? afterItsEvents(after, envelope) : envelope));
      },
      (): Answer => {
        if (acting && !streamWasOpen && caughtUp < 0 && !refused && shown === session.token) {
          forget();
          const kept = holdForApp(call);
          if (taken) taken();
          return kept;
        }
        if (taken) taken();
        // A failed request rejects as the browser's own failure does (a TypeError), in words.
        const failure = new TypeError(failedText(cmd));
        const keep = acting ? () => holdForApp(call, { call: number, entry: entry! }) : null;
        if (number && onStream.get(number) === entry) return sendOnceMore(number, entry!, failure, keep, acting);
        return Promise.reject(failure);
      },
    );
  };
  // Given once the shell here proved itself; null once it did not.
  const eventStreamFor = (event: string) =>
    new Promise<string | null>((resolve) =>
      whenVouched((good) =>
        resolve(
          good
            ? page.location.origin + "/__orvel/events?token=" + encodeURIComponent(session.token) + "&only=" + encodeURIComponent(event) + "&from=" + streamName
            : null,
        ),
      ),
    );
  let events: EventSourceLike | null = null;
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
    lastProof = null;
    streamLost();
    caughtUp = -1;
    releaseAwaitingEvents();
    linking = true;
    streamFailures = failures;
    link(session.token, ++linkTurn, 0, false);
  };
  // A stream that failed before it opened is opened again after a while, and the shell is asked
  // to prove itself once more just before: calls meanwhile go to the shell that just did.
  const link = (shown: string, turn: number, tried: number, waited: boolean) => {
    if (turn !== linkTurn || shown !== session.token) return;
    void askProof(shown).then((outcome) => {
      if (turn !== linkTurn || shown !== session.token) return;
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
  const caughtUpTo = (source: EventSourceLike, message: MessageEvent) => {
    if (source !== events || caughtUp < 0) return;
    caughtUp = Math.max(caughtUp, Number(message.lastEventId) || 0);
    releaseAwaitingEvents();
  };
  const openStream = (shown: string) => {
    const source = new page.EventSource("/__orvel/events?token=" + encodeURIComponent(shown) + "&stream=" + streamName);
    source.addEventListener("answer", (message) => {
      const text = String(message.data);
      const space = text.indexOf(" ");
      const call = Number(text.slice(0, space));
      const entry = onStream.get(call);
      if (source !== events || !entry) return;
      onStream.delete(call);
      let envelope: Envelope;
      try {
        envelope = JSON.parse(text.slice(space + 1));
      } catch (_) {
        envelope = { ok: false, error: unreadableAnswerText };
      }
      entry.resolve(envelope);
    });
    // An event a worker of this page reads on its own stream: its number alone comes here.
    source.addEventListener("taken", (message) => caughtUpTo(source, message));
    // The stream's first frame: the number of events sent before it began.
    source.addEventListener("since", (message) => {
      if (source !== events) return;
      session.prove(shown);
      linking = false;
      caughtUp = Number(message.data) || 0;
      releaseAwaitingEvents();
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
      try {
        side.dispatchText(message.data);
      } catch (error) {
        console.error("ORVEL OS event unreadable", error);
      }
      caughtUpTo(source, message);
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
  page.window.addEventListener("hashchange", () => {
    if (!session.take()) return;
    refused = false;
    renewing = true;
    listenForEvents();
    say("orvel:session-renewed");
  });
  return {
    actionNumber: order.next,
    send: (call) => send(call),
    eventStreamFor,
    answersWaiting: () => Array.from(onStream.values()).filter((entry) => entry.accepted).length,
    // Known at once once the shell here was asked, or while nothing answers; else when it is.
    appProven: () =>
      vouched ? Promise.resolve(true) : lastProof === false || unansweredSince ? Promise.resolve(false) : new Promise<boolean>((resolve) => whenVouched(resolve)),
  };
}
