import { afterAll, beforeAll, expect, it } from "vitest";
import { createHmac, randomBytes } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchChromium, pageCaughtUp, pageQuiet, screenshotPath, watchCoreCommands } from "../browser/harness";
import {
  binary,
  binaryMissing,
  coreRequest,
  fakeAccountService,
  fakeSessions,
  mcpFixture,
  signInThroughPage,
  sqlite,
  startAccountService,
  startCore,
  stopAccountService,
  stopCore,
  type RunningCore,
  describeAgainstTheCore,
} from "./core";

// The real core, started in its browser shell, driven by Debian's Chromium.

// A stand-in's answer to the page's challenge, made as the app makes it for the token the
// stand-in holds: HMAC-SHA256 keyed by the token over the label, the address it listens on and
// the challenge. One holding another token answers with a proof the page finds wrong.
function answerProof(request: IncomingMessage, response: ServerResponse, token: string) {
  const challenge = new URL(request.url ?? "/", "http://127.0.0.1").searchParams.get("challenge") ?? "";
  if (!/^[0-9a-f]{32,128}$/.test(challenge))
    return response.writeHead(400, { "Content-Type": "application/json" }).end('{"ok":false,"error":"A challenge is 32 to 128 lowercase hex digits"}');
  const host = `127.0.0.1:${request.socket.localPort}`;
  const proof = createHmac("sha256", token).update(`ORVEL OS browser shell proof 1\n${host}\n${challenge}\n`).digest("hex");
  response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ proof }));
}

describeAgainstTheCore("the front end against the real core", binaryMissing ? `the core binary ${binary} does not exist` : "", () => {
  let core: RunningCore | undefined;
  let browser: Browser | undefined;

  beforeAll(async () => {
    core = await startCore();
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    if (core) {
      await stopCore(core);
      rmSync(core.folder, { recursive: true, force: true });
    }
  });

  // The page's bridge, served by the core, against a stand-in of the shell's two channels that
  // the test paces: an answer that overtook the events sent before it waits for them, and stops
  // waiting once the stream is gone, since what it missed can no longer come.
  it("shows a call's events before its answer when the answer overtakes them", async () => {
    const bridge = await fetch(`${core!.origin}/__orvel/bridge.js`).then((response) => response.text());
    expect(bridge).toContain("X-Orvel-Events-Sent");
    let stream: ServerResponse | undefined;
    let streams = 0;
    let sentBefore = 0;
    const answered: string[] = [];
    const server = createServer((request, response) => {
      const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
      if (path === "/__orvel/bridge.js") return response.writeHead(200, { "Content-Type": "text/javascript" }).end(bridge);
      if (path === "/__orvel/prove") return answerProof(request, response, "paced");
      if (path === "/__orvel/events") {
        streams += 1;
        stream = response;
        response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
        response.write(": connected\n\nevent: since\ndata: 0\n\n");
        return;
      }
      if (path === "/__orvel/ipc") {
        let body = "";
        request.on("data", (chunk) => (body += chunk));
        request.on("end", () => {
          const { cmd } = JSON.parse(body);
          response.writeHead(200, { "Content-Type": "application/json", "X-Orvel-Events-Sent": String(sentBefore) }).end(JSON.stringify({ ok: false, error: `${cmd} refused` }));
          answered.push(cmd);
        });
        return;
      }
      response.writeHead(200, { "Content-Type": "text/html" }).end('<!doctype html><html><head><script src="/__orvel/bridge.js"></script></head><body></body></html>');
    });
    await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
    const port = (server.address() as AddressInfo).port;
    const push = (id: number) => stream!.write(`data: ${JSON.stringify({ event: "test://step", payload: id })}\nid: ${id}\n\n`);
    const context = await browser!.newContext();
    const page = await context.newPage();
    try {
      await page.goto(`http://127.0.0.1:${port}/#token=paced`);
      await page.evaluate(async () => {
        const ipc = (window as any).__ORVEL_IPC__;
        const seen: string[] = [];
        (window as any).__seen = seen;
        const handler = ipc.registerCallback((message: { payload: number }) => seen.push(`event ${message.payload}`));
        await ipc.invoke("event:listen", { event: "test://step", handler });
        (window as any).__ask = (cmd: string) => ipc.invoke(cmd, {}).catch((error: string) => seen.push(error));
      });
      const seen = () => page.evaluate(() => (window as any).__seen as string[]);
      // The stream is open once an event comes through it.
      await expect.poll(() => streams).toBe(1);
      push(1);
      await expect.poll(seen).toEqual(["event 1"]);

      // Two more events went out before the answer, which arrives first: it waits for them.
      sentBefore = 3;
      await page.evaluate(() => void (window as any).__ask("first_call"));
      await expect.poll(() => answered).toEqual(["first_call"]);
      await pageCaughtUp(page);
      await expect(seen()).resolves.toEqual(["event 1"]);
      push(2);
      await expect.poll(seen).toEqual(["event 1", "event 2"]);
      await pageCaughtUp(page);
      await expect(seen()).resolves.toEqual(["event 1", "event 2"]);
      push(3);
      await expect.poll(seen).toEqual(["event 1", "event 2", "event 3", "first_call refused"]);

      // An answer the stream is already past goes through at once.
      await page.evaluate(() => void (window as any).__ask("second_call"));
      await expect.poll(seen).toEqual(["event 1", "event 2", "event 3", "first_call refused", "second_call refused"]);

      // The stream ends while an answer waits: it goes through, as the events it waits for can no longer come.
      sentBefore = 6;
      await page.evaluate(() => void (window as any).__ask("third_call"));
      await expect.poll(() => answered).toEqual(["first_call", "second_call", "third_call"]);
      await pageCaughtUp(page);
      await expect(seen()).resolves.toHaveLength(5);
      stream!.end();
      await expect.poll(seen).toEqual(["event 1", "event 2", "event 3", "first_call refused", "second_call refused", "third_call refused"]);
    } finally {
      await context.close();
      stream?.end();
      server.closeAllConnections();
      await new Promise((done) => server.close(done));
    }
  });

  // The page's bridge, served by the core, against a stand-in of the shell that the test turns
  // into a restarted app, an app that never knew the token, and something else on the port.
  it("tells a refused token that worked from one that never did, and holds refused calls for the next token", async () => {
    const bridge = await fetch(`${core!.origin}/__orvel/bridge.js`).then((response) => response.text());
    let accepted = new Set(["first"]);
    let eventsAnswer: "stream" | "html" = "stream";
    let stream: ServerResponse | undefined;
    const answered: string[] = [];
    const server = createServer((request, response) => {
      const url = new URL(request.url ?? "/", "http://127.0.0.1");
      if (url.pathname === "/__orvel/bridge.js") return response.writeHead(200, { "Content-Type": "text/javascript" }).end(bridge);
      // Another program on the port proves nothing; the app proves the token it holds now.
      if (url.pathname === "/__orvel/prove")
        return eventsAnswer === "html" ? response.writeHead(200, { "Content-Type": "text/html" }).end("<p>another program</p>") : answerProof(request, response, [...accepted][0]);
      if (url.pathname === "/__orvel/events") {
        if (eventsAnswer === "html") return response.writeHead(200, { "Content-Type": "text/html" }).end("<p>another program</p>");
        if (!accepted.has(url.searchParams.get("token") ?? "")) return response.writeHead(401, { "Content-Type": "application/json" }).end('{"ok":false,"error":"Unauthorized"}');
        stream = response;
        response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
        response.write("event: since\ndata: 0\n\n");
        return;
      }
      if (url.pathname === "/__orvel/ipc") {
        let body = "";
        request.on("data", (chunk) => (body += chunk));
        request.on("end", () => {
          const { cmd } = JSON.parse(body);
          const bearer = (request.headers.authorization ?? "").replace(/^Bearer /, "");
          if (!accepted.has(bearer)) return response.writeHead(401, { "Content-Type": "application/json" }).end('{"ok":false,"error":"Unauthorized"}');
          answered.push(`${cmd} with ${bearer}`);
          response.writeHead(200, { "Content-Type": "application/json", "X-Orvel-Events-Sent": "0" }).end(JSON.stringify({ ok: true, value: `${cmd} answered` }));
        });
        return;
      }
      response.writeHead(200, { "Content-Type": "text/html" }).end('<!doctype html><html><head><script src="/__orvel/bridge.js"></script></head><body></body></html>');
    });
    await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
    const port = (server.address() as AddressInfo).port;
    const context = await browser!.newContext();
    const watch = async (page: Page) =>
      page.evaluate(() => {
        const seen: string[] = [];
        (window as any).__seen = seen;
        window.addEventListener("orvel:session-refused", (event) => seen.push(`refused, restarted: ${(event as CustomEvent).detail?.restarted}`));
        window.addEventListener("orvel:session-renewed", () => seen.push("renewed"));
        (window as any).__ask = (cmd: string, options?: { text: true }) =>
          (window as any).__ORVEL_IPC__.invoke(cmd, {}, options).then(
            async (value: string | { blob: Blob }) => seen.push(typeof value === "string" ? value : `as text: ${await value.blob.text()}`),
            (error: string) => seen.push(`rejected: ${error}`),
          );
      });
    const seen = (page: Page) => page.evaluate(() => (window as any).__seen as string[]);
    try {
      const page = await context.newPage();
      await page.goto(`http://127.0.0.1:${port}/#token=first`);
      await watch(page);
      await page.evaluate(() => (window as any).__ask("before"));
      expect(await seen(page)).toEqual(["before answered"]);

      // Started again with another token: the call waits, and goes again under the new one.
      accepted = new Set(["second"]);
      await page.evaluate(() => void (window as any).__ask("during"));
      await expect.poll(() => seen(page)).toEqual(["before answered", "refused, restarted: true"]);
      // One asked for its answer's text goes again asking for it.
      await page.evaluate(() => void (window as any).__ask("also during", { text: true }));
      await page.evaluate(() => { location.hash = "#token=second"; });
      // Each call made while refused says it again, for a listener that came late. The two calls
      // that waited go again at once, not as the user's actions in a line: they may be answered in
      // either order, each once.
      const settled = (seen: string[]) => [...seen.slice(0, 4), ...seen.slice(4).sort()];
      await expect.poll(async () => settled(await seen(page))).toEqual(["before answered", "refused, restarted: true", "refused, restarted: true", "renewed", 'as text: "also during answered"', "during answered"]);
      expect([answered[0], ...answered.slice(1).sort()]).toEqual(["before with first", "also during with second", "during with second"]);

      // Something else answers the event stream on the port: no valid session, not a restart.
      eventsAnswer = "html";
      stream?.end();
      await expect.poll(() => seen(page)).toContain("refused, restarted: false");

      // A tab whose token this app never answered, and one with none.
      eventsAnswer = "stream";
      for (const address of [`http://127.0.0.1:${port}/#token=wrong`, `http://127.0.0.1:${port}/`]) {
        const other = await context.newPage();
        await other.goto(address);
        await watch(other);
        await other.evaluate(() => void (window as any).__ask("never"));
        await expect.poll(async () => [...new Set(await seen(other))]).toEqual(["refused, restarted: false"]);
        await other.close();
      }
      expect(answered).not.toContain("never with wrong");
    } finally {
      await context.close();
      stream?.end();
      server.closeAllConnections();
      await new Promise((done) => server.close(done));
    }
  });

  // A stand-in of an app restarted under an open tab: the token "first" is refused, "second"
  // taken. The first refusal of each command comes back at once, the rest only once the test
  // lets them go: a browser's requests queue behind its six connections, so refusals of calls
  // made before the restart still come back after it. `script` is the page's own (a call run by
  // the test would count as the user's); its buttons "save" and "send" are the user's actions.
  // `holdLate`: a call's refusals after its first are held until the new token is taken, as a
  // browser's queued requests bring them; else every call is refused as it comes.
  async function startRestartedApp(script: string, { holdLate = true } = {}) {
    const bridge = await fetch(`${core!.origin}/__orvel/bridge.js`).then((response) => response.text());
    const accepted = "second";
    const answered: string[] = [];
    const refusedOnce = new Set<string>();
    let refusals = 0;
    let held: (() => void)[] | null = holdLate ? [] : null;
    const server = createServer((request, response) => {
      const url = new URL(request.url ?? "/", "http://127.0.0.1");
      if (url.pathname === "/__orvel/bridge.js") return response.writeHead(200, { "Content-Type": "text/javascript" }).end(bridge);
      if (url.pathname === "/__orvel/prove") return answerProof(request, response, accepted);
      if (url.pathname === "/__orvel/events") {
        if (url.searchParams.get("token") !== accepted) return response.writeHead(401, { "Content-Type": "application/json" }).end('{"ok":false,"error":"Unauthorized"}');
        response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
        response.write("event: since\ndata: 0\n\n");
        return;
      }
      if (url.pathname === "/__orvel/ipc") {
        let body = "";
        request.on("data", (chunk) => (body += chunk));
        request.on("end", () => {
          const { cmd, args } = JSON.parse(body);
          if ((request.headers.authorization ?? "") !== `Bearer ${accepted}`) {
            const refuse = () => {
              refusals += 1;
              response.writeHead(401, { "Content-Type": "application/json" }).end('{"ok":false,"error":"Unauthorized"}');
            };
            if (held && refusedOnce.has(cmd)) return void held.push(refuse);
            refusedOnce.add(cmd);
            return refuse();
          }
          answered.push(`${cmd} ${JSON.stringify(args)}`);
          response.writeHead(200, { "Content-Type": "application/json", "X-Orvel-Events-Sent": "0" }).end(JSON.stringify({ ok: true, value: cmd }));
        });
        return;
      }
      const page = `
        const settled = (window.__settled = []);
        const ask = (cmd, args) => window.__ORVEL_IPC__.invoke(cmd, args).then((value) => settled.push(value), (error) => settled.push("rejected: " + error));
        document.getElementById("save").onclick = () => void ask("save_note", { text: "same" });
        document.getElementById("send").onclick = () => void ask("send_message", { text: "hello" });
        ${script}`;
      response.writeHead(200, { "Content-Type": "text/html" }).end(`<!doctype html><html><head><script src="/__orvel/bridge.js"></script></head><body><button id="save">Save</button><button id="send">Send</button><script>${page}</script></body></html>`);
    });
    await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
    const context = await browser!.newContext();
    const page = await context.newPage();
    return {
      page,
      answered,
      // A token this app no longer takes, as after a restart.
      open: () => page.goto(`http://127.0.0.1:${(server.address() as AddressInfo).port}/#token=first`),
      // The user acts while the page is refused, then opens the printed address.
      actThenRenew: async () => {
        // The user acts in the tab in front.
        await page.bringToFront();
        await page.click("#save");
        await page.click("#save");
        await page.click("#send");
        // The bridge's listener was added first, so the page has the new token once this one runs.
        await page.evaluate(() => new Promise<void>((renewed) => {
          addEventListener("hashchange", () => renewed(), { once: true });
          location.hash = "#token=second";
        }));
        const late = held ?? [];
        held = null;
        for (const refuse of late) refuse();
        return late.length;
      },
      settled: () => page.evaluate(() => (window as any).__settled as string[]),
      refusals: () => refusals,
      close: async () => {
        await context.close();
        server.closeAllConnections();
        await new Promise((done) => server.close(done));
      },
    };
  }
  // The order a tab keeps over a restart: the user's own actions in the order they were made;
  // each poll's one waiting call anywhere among them.
  const userActions = ['save_note {"text":"same"}', 'save_note {"text":"same"}', 'send_message {"text":"hello"}'];
  const isUserAction = (call: string) => call.startsWith("save_note ") || call.startsWith("send_message ");

  // A tab left open over a restart: a poll's calls join the one already waiting, the user's own
  // actions each wait in the order they were made, and all go once the new token is taken.
  it("keeps one call of a poll waiting over a restart, and every action of the user in order", async () => {
    const app = await startRestartedApp(`
      addEventListener("orvel:session-refused", () => (window.__refused = true));
      // An hour of a poll that does not wait for its last call, and a refresh beside it.
      for (let i = 0; i < 500; i += 1) {
        void ask("plans_list", {});
        if (i % 10 === 0) void ask("read_quarn_conversation", { conversationId: "p" });
      }`);
    try {
      await app.open();
      await expect.poll(() => app.page.evaluate(() => (window as any).__refused === true)).toBe(true);
      // The app proved another token, so the old one was never sent to it.
      expect(await app.actThenRenew()).toBe(0);
      expect(app.refusals()).toBe(0);
      await expect.poll(async () => (await app.settled()).length).toBe(553);
      expect(app.answered.filter(isUserAction)).toEqual(userActions);
      expect(app.answered.filter((call) => !isUserAction(call)).sort()).toEqual(["plans_list {}", 'read_quarn_conversation {"conversationId":"p"}']);
      expect((await app.settled()).filter((value) => value.startsWith("rejected"))).toEqual([]);
    } finally {
      await app.close();
    }
  });

  // Polls each of their own kind, more than the queue keeps, never take the room of what the user did.
  it("keeps every action of the user over a restart however many polls wait beside them", async () => {
    const app = await startRestartedApp(
      `
      addEventListener("orvel:session-refused", () => (window.__refused = true));
      void ask("plans_list", {});
      for (let i = 0; i < 300; i += 1) void ask("plans_get", { planId: String(i) });`,
      { holdLate: false },
    );
    try {
      await app.open();
      // Every poll waiting for the new token before the user acts, none sent under the old one.
      await expect.poll(() => app.page.evaluate(() => (window as any).__refused === true), { timeout: 30_000 }).toBe(true);
      expect(app.refusals()).toBe(0);
      await app.actThenRenew();
      await expect.poll(async () => (await app.settled()).length, { timeout: 30_000 }).toBe(304);
      expect(app.answered.filter(isUserAction)).toEqual(userActions);
      const settled = await app.settled();
      expect(settled.filter((value) => value === "save_note" || value === "send_message")).toHaveLength(3);
      // Polls past the queue's own bound for them read afresh under the new token.
      expect(settled.filter((value) => value.startsWith("rejected: ORVEL OS was restarted")).length).toBe(101);
      expect(app.answered.filter((call) => !isUserAction(call))).toHaveLength(200);
    } finally {
      await app.close();
    }
  });

  // The user types while the app is away and a screen polls on a timer beside them: the polls are
  // not the user's, so they take none of the places kept for what the user does, nor stand in
  // its line; the user's Send after minutes of it still goes, in order, once.
  it("keeps the user's actions over a restart while a screen polls as they type", async () => {
    const app = await startRestartedApp(
      `
      const draft = document.createElement("textarea");
      draft.id = "draft";
      document.body.append(draft);
      addEventListener("orvel:session-refused", () => (window.__refused = true));
      window.__poll = setInterval(() => void ask("plans_list", {}), 4);`,
      { holdLate: false },
    );
    try {
      await app.open();
      // The page knows it is refused: by a poll's answer, or by the event stream's when that came
      // first (then no poll is sent at all until the new token).
      await expect.poll(() => app.page.evaluate(() => (window as any).__refused === true)).toBe(true);
      await app.page.bringToFront();
      await app.page.click("#draft");
      // Polls every few milliseconds while the user types: more than the places kept for the user.
      const typed = Date.now();
      while (Date.now() - typed < 2000) await app.page.keyboard.type("a few words ", { delay: 15 });
      await app.page.evaluate(() => clearInterval((window as any).__poll));
      await app.actThenRenew();
      await expect.poll(() => app.answered.filter(isUserAction)).toEqual(userActions);
      expect(app.answered.filter((call) => !isUserAction(call))).toEqual(["plans_list {}"]);
      // An answer sent is settled in the page a moment later.
      const done = (settled: string[]) => settled.filter((value) => value === "save_note" || value === "send_message");
      await expect.poll(async () => done(await app.settled())).toHaveLength(3);
      expect((await app.settled()).filter((value) => value.startsWith("rejected"))).toEqual([]);
    } finally {
      await app.close();
    }
  });

  // A numbered call whose request could not be made goes again once under its number (the app
  // runs a number once, so one that did arrive is not run twice); when it cannot go again
  // either, the failure stands, as for an app that is gone.
  it("sends a numbered call whose request failed once more under its number", async () => {
    const bridge = await fetch(`${core!.origin}/__orvel/bridge.js`).then((response) => response.text());
    const received: string[] = [];
    const server = createServer((request, response) => {
      const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
      if (path === "/__orvel/bridge.js") return response.writeHead(200, { "Content-Type": "text/javascript" }).end(bridge);
      if (path === "/__orvel/prove") return answerProof(request, response, "any");
      if (path === "/__orvel/events") {
        response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
        return void response.write("event: since\ndata: 0\n\n");
      }
      if (path === "/__orvel/ipc") {
        let body = "";
        request.on("data", (chunk) => (body += chunk));
        request.on("end", () => {
          const { cmd } = JSON.parse(body);
          const call = String(request.headers["x-orvel-call"]);
          received.push(`${cmd} ${call}`);
          // The first try of "flaky" and every try of "gone" lose their connection unanswered.
          if (cmd === "gone" || (cmd === "flaky" && received.filter((seen) => seen === `flaky ${call}`).length === 1)) return void request.socket.destroy();
          response.writeHead(200, { "Content-Type": "application/json", "X-Orvel-Events-Sent": "0" }).end(JSON.stringify({ ok: true, value: `${cmd} answered` }));
        });
        return;
      }
      response.writeHead(200, { "Content-Type": "text/html" }).end('<!doctype html><html><head><script src="/__orvel/bridge.js"></script></head><body></body></html>');
    });
    await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
    const context = await browser!.newContext();
    try {
      const page = await context.newPage();
      await page.goto(`http://127.0.0.1:${(server.address() as AddressInfo).port}/#token=any`);
      // Numbered once the stream is open.
      await expect.poll(async () => {
        await page.evaluate(() => (window as any).__ORVEL_IPC__.invoke("probe", {}));
        return received.at(-1);
      }).not.toBe("probe undefined");
      const answers = await page.evaluate(() => {
        const ipc = (window as any).__ORVEL_IPC__;
        const said = (call: Promise<unknown>) => call.then(String, (error: unknown) => `rejected: ${error instanceof TypeError ? "TypeError" : error}`);
        return Promise.all([said(ipc.invoke("flaky", {})), said(ipc.invoke("gone", {}))]);
      });
      expect(answers).toEqual(["flaky answered", "rejected: TypeError"]);
      // Chromium itself may try a request again whose reused connection dropped: every try, the
      // browser's and the page's, carries the one number.
      const tries = (cmd: string) => received.filter((seen) => seen.startsWith(`${cmd} `));
      for (const cmd of ["flaky", "gone"]) {
        expect(tries(cmd).length, cmd).toBeGreaterThanOrEqual(2);
        expect(new Set(tries(cmd)).size, cmd).toBe(1);
      }
    } finally {
      await context.close();
      server.closeAllConnections();
      await new Promise((done) => server.close(done));
    }
  });

  // A call whose answer was to come on the event stream when the stream drops: once the stream
  // is back the page asks for it under its number, so the core's answer reaches it and nothing
  // runs twice, whether the call ended while the stream was away or after it came back.
  it("gets the answers of a slow write and a slow read whose stream dropped while they ran, each run once", async () => {
    const running = core!;
    const context = await browser!.newContext();
    try {
      const page = await context.newPage();
      await page.goto(running.url);
      await page.evaluate(async () => {
        const ipc = (window as any).__ORVEL_IPC__;
        const heard: unknown[] = ((window as any).__heard = []);
        const handler = ipc.registerCallback((message: unknown) => heard.push(message));
        await ipc.invoke("event:listen", { event: "test://stream-open", handler });
      });
      // The stream is open once an event pushed through it arrives.
      await expect
        .poll(async () => {
          const count = await page.evaluate(() => (window as any).__heard.length);
          if (count === 0) await coreRequest(running, "/__orvel/emit", { event: "test://stream-open", payload: null });
          return count;
        }, { interval: 300 })
        .toBeGreaterThan(0);
      const key = randomBytes(6).toString("hex");
      await page.evaluate((key) => {
        const ipc = (window as any).__ORVEL_IPC__;
        const answers: Record<string, unknown> = ((window as any).__answers = {});
        const keep = (name: string, call: Promise<unknown>) =>
          call.then((value) => (answers[name] = value), (error) => (answers[name] = `rejected: ${error}`));
        // The write ends while the stream is away (the browser opens it again after seconds), the read after.
        void keep("write", ipc.invoke("test:slow_call", { key: `write-${key}`, ms: 1000 }));
        void keep("read", ipc.invoke("test:slow_call", { key: `read-${key}`, ms: 8000 }));
      }, key);
      await expect.poll(() => page.evaluate(() => (window as any).__ORVEL_IPC__.answersWaiting())).toBe(2);
      await expect(coreRequest(running, "/__orvel/drop-streams", {})).resolves.toMatchObject({ status: 200 });
      await expect.poll(() => page.evaluate(() => Object.keys((window as any).__answers).length)).toBe(2);
      await expect(page.evaluate(() => (window as any).__answers)).resolves.toEqual({
        write: { key: `write-${key}`, runs: 1 },
        read: { key: `read-${key}`, runs: 1 },
      });
      for (const name of ["write", "read"])
        await expect(coreRequest(running, "/__orvel/ipc", { cmd: "test:runs", args: { key: `${name}-${key}` } })).resolves.toMatchObject({
          body: { ok: true, value: { runs: 1 } },
        });
    } finally {
      await context.close();
    }
  });

  // A page on the core whose event stream is open, and its slow calls kept by name.
  async function openWithStream(context: BrowserContext) {
    const running = core!;
    const page = await context.newPage();
    await page.goto(running.url);
    await page.evaluate(async () => {
      const ipc = (window as any).__ORVEL_IPC__;
      const heard: unknown[] = ((window as any).__heard = []);
      const handler = ipc.registerCallback((message: unknown) => heard.push(message));
      await ipc.invoke("event:listen", { event: "test://stream-open", handler });
      const answers: Record<string, unknown> = ((window as any).__answers = {});
      (window as any).__slow = (name: string, key: string, ms: number) =>
        void ipc.invoke("test:slow_call", { key, ms }).then((value: unknown) => (answers[name] = value), (error: unknown) => (answers[name] = `rejected: ${error}`));
    });
    await expect
      .poll(async () => {
        const count = await page.evaluate(() => (window as any).__heard.length);
        if (count === 0) await coreRequest(running, "/__orvel/emit", { event: "test://stream-open", payload: null });
        return count;
      }, { interval: 300 })
      .toBeGreaterThan(0);
    return page;
  }
  const runsOf = async (key: string) => (await coreRequest(core!, "/__orvel/ipc", { cmd: "test:runs", args: { key } })).body.value;

  // The drop that takes the stream takes the call's own request too, and the request reached the
  // core just after the stream went: the page asks again under its number, and the core's answer
  // reaches its stream once that is back, run once.
  it("gets the answer of a call whose request dropped after its stream, run once", async () => {
    const running = core!;
    const context = await browser!.newContext();
    try {
      const page = await openWithStream(context);
      const key = `dropped-${randomBytes(6).toString("hex")}`;
      let first = true;
      await page.route("**/__orvel/ipc", async (route) => {
        const body = route.request().postData() ?? "";
        if (!first || !body.includes(key)) return route.continue();
        first = false;
        await coreRequest(running, "/__orvel/drop-streams", {});
        // The page's request, as it comes to the core, on a connection that then goes.
        const headers = Object.fromEntries(
          Object.entries(route.request().headers()).filter(([name]) => name === "authorization" || name === "content-type" || name.startsWith("x-orvel-")),
        );
        const gone = new AbortController();
        const sent = fetch(`${running.origin}/__orvel/ipc`, { method: "POST", headers, body, signal: gone.signal }).catch(() => null);
        await expect.poll(async () => (await runsOf(key)).started).toBe(1);
        gone.abort();
        await sent;
        await route.abort("connectionreset");
      });
      await page.evaluate((key) => (window as any).__slow("call", key, 8000), key);
      await expect.poll(() => first).toBe(false);
      // The stream is back while the call still runs: its answer is to come there.
      const heard = await page.evaluate(() => (window as any).__heard.length);
      await expect
        .poll(async () => {
          const count = await page.evaluate(() => (window as any).__heard.length);
          if (count === heard) await coreRequest(running, "/__orvel/emit", { event: "test://stream-open", payload: null });
          return count;
        }, { interval: 300 })
        .toBeGreaterThan(heard);
      expect((await runsOf(key)).runs).toBe(0);
      await expect.poll(() => page.evaluate(() => (window as any).__answers.call)).toEqual({ key, runs: 1 });
      await expect(runsOf(key)).resolves.toMatchObject({ runs: 1, started: 1 });
    } finally {
      await context.close();
    }
  });

  // The ask for a call whose stream dropped fails too (the drop took it): the core still holds
  // the call, so the page waits, asks again once its stream is back, and gets the answer.
  it("keeps waiting for a call whose asking again failed, and gets its answer, run once", async () => {
    const running = core!;
    const context = await browser!.newContext();
    try {
      const page = await openWithStream(context);
      const key = `asked-${randomBytes(6).toString("hex")}`;
      await page.evaluate((key) => (window as any).__slow("call", key, 2500), key);
      await expect.poll(() => page.evaluate(() => (window as any).__ORVEL_IPC__.answersWaiting())).toBe(1);
      let failedAsks = 0;
      await page.route("**/__orvel/ipc", async (route) => {
        if (failedAsks > 0 || !(route.request().postData() ?? "").includes(key)) return route.continue();
        failedAsks += 1;
        await route.abort("connectionreset");
      });
      await expect(coreRequest(running, "/__orvel/drop-streams", {})).resolves.toMatchObject({ status: 200 });
      await expect.poll(() => failedAsks).toBe(1);
      await expect.poll(() => page.evaluate(() => (window as any).__answers.call)).toEqual({ key, runs: 1 });
      await expect(runsOf(key)).resolves.toMatchObject({ runs: 1, started: 1 });
    } finally {
      await context.close();
    }
  });

  // Two actions made in one turn (a message sent, then another model chosen) reach the core in
  // that order however the network paces them: the second's request goes only once the core has
  // taken in the first. Here the first's request is slow on its way and the second's is not.
  it("sends the user's next action only once the core has taken in the one made just before it", async () => {
    const context = await browser!.newContext();
    try {
      const page = await openWithStream(context);
      const key = randomBytes(6).toString("hex");
      const reached: string[] = [];
      await page.route("**/__orvel/ipc", async (route) => {
        let name = "";
        try {
          const body = JSON.parse(route.request().postData() ?? "{}");
          if (body.cmd === "test:slow_call") name = String(body.args?.key ?? "");
        } catch {
          // Not a call of this test.
        }
        if (name === `first-${key}`) await new Promise((done) => setTimeout(done, 1500));
        if (name) reached.push(name);
        await route.continue();
      });
      await page.evaluate((key) => {
        (window as any).__slow("first", `first-${key}`, 0);
        (window as any).__slow("second", `second-${key}`, 0);
      }, key);
      await expect.poll(() => page.evaluate(() => Object.keys((window as any).__answers).length)).toBe(2);
      expect(reached).toEqual([`first-${key}`, `second-${key}`]);
      await expect(page.evaluate(() => (window as any).__answers)).resolves.toEqual({
        first: { key: `first-${key}`, runs: 1 },
        second: { key: `second-${key}`, runs: 1 },
      });
    } finally {
      await context.close();
    }
  });

  it("starts the page in the browser shell, delivers a pushed event and writes the workspace database", async () => {
    const running = core!;
    const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
    const page: Page = await context.newPage();
    const pageErrors: string[] = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    const calls: { command: string; answer: Promise<unknown> }[] = [];
    page.on("request", (request) => {
      if (new URL(request.url()).pathname !== "/__orvel/ipc") return;
      const command = String(JSON.parse(request.postData() ?? "{}").cmd);
      // An answer the page took as a Blob is not kept for the inspector: it reads as nothing here.
      calls.push({ command, answer: request.response().then((response) => response?.json()).catch(() => undefined) });
    });

    // The core's own answer on a fresh workspace, and its guard on calls without the token.
    await expect(coreRequest(running, "/__orvel/ipc", { cmd: "read_workspace_repair_status" })).resolves.toEqual({
      status: 200,
      body: { ok: true, value: { required: false, message: "ORVEL OS workspace is ready.", details: [] } },
    });
    await expect(coreRequest(running, "/__orvel/ipc", { cmd: "read_workspace_repair_status" }, null)).resolves.toMatchObject({ status: 401 });
    await expect(coreRequest(running, "/__orvel/emit", { event: "any", payload: null }, "not-the-token")).resolves.toMatchObject({ status: 401 });

    await page.goto(running.url);
    // A fresh workspace has no account, so the sign-in screen; the other two name what rendered instead.
    const started = page.locator(".sign-in-panel h1, .topbar h1, .startup-error").first();
    await started.waitFor();
    await expect(started.textContent()).resolves.toBe("Sign in to ORVEL OS");
    await expect(page.locator(".error-strip, .form-error").count()).resolves.toBe(0);

    // The in-shell path: the bridge's IPC object, the token gone from the address bar, and the
    // workspace read from the core rather than the preview backend.
    await expect(page.evaluate(() => typeof (window as any).__ORVEL_IPC__?.invoke === "function")).resolves.toBe(true);
    expect(page.url()).toBe(`${running.origin}/`);
    // Asked for text, a success's value comes as its JSON text, unread (here the bytes, as a
    // Blob); a refusal rejects as ever.
    const asText = await page.evaluate(async () => {
      const ipc = (window as any).__ORVEL_IPC__;
      const refusal = (call: Promise<unknown>) => call.then(() => "resolved", (error: unknown) => error);
      const unread = await ipc.invoke("read_workspace_repair_status", {}, { text: true });
      return {
        value: await ipc.invoke("read_workspace_repair_status", {}),
        blob: unread.blob instanceof Blob,
        text: await unread.blob.text(),
        refused: await refusal(ipc.invoke("no_such_command", {}, { text: true })),
        refusedPlain: await refusal(ipc.invoke("no_such_command", {})),
      };
    });
    expect(asText.blob).toBe(true);
    expect(JSON.parse(asText.text)).toEqual(asText.value);
    expect(asText.refused).not.toBe("resolved");
    expect(asText.refused).toBe(asText.refusedPlain);
    const bootstrap = calls.find((call) => call.command === "bootstrap_workspace");
    expect(bootstrap, `IPC calls: ${calls.map((call) => call.command).join(", ")}`).toBeDefined();
    // A call not answered at once has its answer on the page's event stream, its request only
    // accepted (its body left unread, so the inspector sees none); the page's own call then shows what the core answered.
    const onRequest = (await bootstrap!.answer) as { ok?: boolean; value?: unknown } | undefined;
    if (onRequest !== undefined && onRequest.value !== null) expect(onRequest).toMatchObject({ ok: true, value: { account: { signedIn: false } } });
    await expect(page.evaluate(() => (window as any).__ORVEL_IPC__.invoke("bootstrap_workspace", {}))).resolves.toMatchObject({ account: { signedIn: false } });

    // A signed-out page listens to no core event, so the test listens through the page's own
    // IPC object, as the front end's listen() does, and the core pushes the event.
    const event = "ombrel://messages-updated";
    const payload = { reason: "end-to-end", nonce: randomBytes(8).toString("hex"), items: [1, "two", null], text: "Grüße ✓ <b>" };
    await page.evaluate(async (name) => {
      const ipc = (window as any).__ORVEL_IPC__;
      const received: unknown[] = [];
      (window as any).__e2eReceived = received;
      const handler = ipc.registerCallback((message: unknown) => received.push(message));
      await ipc.invoke("event:listen", { event: name, handler });
    }, event);
    // The event stream may still be connecting; a push before that reaches nobody.
    await expect
      .poll(
        async () => {
          const count = await page.evaluate(() => (window as any).__e2eReceived.length);
          if (count > 0) return count;
          // An event nobody listens to comes first: it must not reach the handler.
          await expect(coreRequest(running, "/__orvel/emit", { event: "shell://unheard", payload })).resolves.toMatchObject({ status: 200 });
          await expect(coreRequest(running, "/__orvel/emit", { event, payload })).resolves.toEqual({ status: 200, body: { ok: true, value: true } });
          return count;
        },
        { interval: 300 },
      )
      .toBeGreaterThan(0);
    const received = (await page.evaluate(() => (window as any).__e2eReceived)) as { event: string; id: number; payload: unknown }[];
    expect(received.every((message) => message.event === event)).toBe(true);
    expect(received[0].payload).toEqual(payload);
    expect(typeof received[0].id).toBe("number");

    await page.screenshot({ path: screenshotPath("e2e-browser-shell.jpg") });
    expect(pageErrors).toEqual([]);
    await context.close();

    // The database the core wrote during start-up.
    const database = join(running.workspace, "system", "orvel.db");
    expect(existsSync(database), `${database} should exist`).toBe(true);
    await expect(sqlite(database, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'account_state';")).resolves.toBe("account_state");

    // SIGTERM runs the exit sequence and ends the process cleanly; stdout held the one line.
    const ended = await stopCore(running);
    expect(ended, `the core's stderr:\n${running.stderr()}`).toEqual({ code: 0, signal: null });
    expect(running.stdout()).toBe(`ORVEL OS browser shell: ${running.url}\n`);
  });

  it("signs in through the page against the account service, then signs out", async () => {
    expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
    const user = "e2e-user@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    const service = await startAccountService(user, password);
    let core: RunningCore | undefined;
    let ended: Awaited<ReturnType<typeof stopCore>> | undefined;
    const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
    try {
      // Plain http is accepted for a loopback account service only.
      const running = (core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: service.url }));
      const page: Page = await context.newPage();
      const commands = watchCoreCommands(page);
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      await page.goto(running.url);
      const heading = page.locator(".sign-in-panel h1");
      await heading.waitFor();
      await expect(heading.textContent()).resolves.toBe("Sign in to ORVEL OS");

      // Either the page leaves the sign-in screen, or the helper fails with why it could not.
      await signInThroughPage(page, user, password);
      await page.screenshot({ path: screenshotPath("e2e-signed-in.jpg") });

      const database = join(running.workspace, "system", "orvel.db");
      await expect(sqlite(database, "SELECT signed_in || '|' || account_id || '|' || email FROM account_state WHERE id = 'default';")).resolves.toBe(`1|41|${user}`);
      const issued = await fakeSessions(service);
      expect(issued).toEqual([{ sessionId: "session-1", accountId: 41, revoked: false }]);

      // Through the page's own control (in Settings) when it has one, else as the page would call it.
      const settings = page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: "Settings", exact: true });
      if ((await settings.count()) > 0) {
        await settings.first().click();
        await page.locator(".topbar h1", { hasText: "Settings" }).waitFor();
      }
      // Whether the screen has the control is known once its first reads have answered.
      await pageQuiet(page, commands);
      const signOutControl = page.getByRole("button", { name: /^sign out$/i });
      const hasSignOutControl = (await signOutControl.count()) > 0;
      if (hasSignOutControl) {
        const answer = page.waitForResponse((response) => new URL(response.url()).pathname === "/__orvel/ipc" && JSON.parse(response.request().postData() ?? "{}").cmd === "sign_out_account");
        await signOutControl.first().click();
        await expect((await answer).json()).resolves.toMatchObject({ ok: true, value: { account: { signedIn: false } } });
        await page.locator(".sign-in-panel h1").waitFor();
        await page.screenshot({ path: screenshotPath("e2e-signed-out.jpg") });
      } else {
        const answer = await coreRequest(running, "/__orvel/ipc", { cmd: "sign_out_account" });
        expect(answer).toMatchObject({ status: 200, body: { ok: true, value: { account: { signedIn: false } } } });
      }
      await expect(sqlite(database, "SELECT signed_in || '|' || ifnull(account_id, '') FROM account_state WHERE id = 'default';")).resolves.toBe("0|");
      // The revocation was queued, and the clean-up worker carries it out.
      await expect.poll(async () => (await fakeSessions(service))[0]?.revoked, { interval: 200 }).toBe(true);
      await expect
        .poll(() => sqlite(database, "SELECT status FROM account_session_cleanup_status WHERE owner_account_id = 41;"), { interval: 200 })
        .toBe("cleaned");
      expect(pageErrors).toEqual([]);
    } finally {
      await context.close();
      if (core) {
        ended = await stopCore(core);
        rmSync(core.folder, { recursive: true, force: true });
      }
      await stopAccountService(service);
    }
    expect(ended, `the core's stderr:\n${core.stderr()}`).toEqual({ code: 0, signal: null });
    // The password never reached the core's output.
    expect(core.stdout() + core.stderr()).not.toContain(password);
  });
  it("configures Quarn and reads memory through the page", async () => {
    expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
    const user = "e2e-quarn@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    const service = await startAccountService(user, password);
    let core: RunningCore | undefined;
    let ended: Awaited<ReturnType<typeof stopCore>> | undefined;
    const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
    try {
      const running = (core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: service.url }));
      const page: Page = await context.newPage();
      const pageErrors: string[] = [];
      page.on("pageerror", (error) => pageErrors.push(error.message));
      await page.goto(running.url);
      await page.locator(".sign-in-panel input").first().fill(user);
      await page.locator(".sign-in-panel .password-field input").fill(password);
      await page.locator(".sign-in-panel button[type=submit]").click();
      await page.locator(".sign-in-panel").waitFor({ state: "detached" });

      const nav = (label: string) => page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true });
      await nav("Settings").click();
      const openProviders = () => page.locator(".settings-row", { hasText: /^ORVEL Core/ }).click();
      await openProviders();
      const quarn = page.locator("#quarn-settings");
      await quarn.getByRole("button", { name: "Save limits" }).waitFor();
      await quarn.locator("input[name=iterationLimit]").fill("321");
      await quarn.locator("input[name=toolBatchLimit]").fill("48");
      await quarn.getByRole("button", { name: "Save limits" }).click();
      await quarn.getByText("Quarn runtime limits were saved for future runs.").waitFor();
      await page.reload();
      await nav("Settings").waitFor();
      await openProviders();
      // The fields are there before the saved limits are read into them.
      await expect.poll(() => page.locator("#quarn-settings input[name=iterationLimit]").inputValue()).toBe("321");
      await expect.poll(() => page.locator("#quarn-settings input[name=toolBatchLimit]").inputValue()).toBe("48");

      // A small MCP server on standard input and output, started by the core.
      await quarn.getByRole("button", { name: "Add server" }).click();
      await quarn.getByLabel("Server name").fill("Loopback echo");
      await quarn.getByLabel("Command").fill(process.execPath);
      await quarn.getByLabel("Arguments").fill(`${mcpFixture}\nok`);
      await quarn.getByLabel("Secret environment values").fill("API_TOKEN=e2e-secret-value");
      await quarn.getByRole("button", { name: "Save server" }).click();
      await quarn.getByText("MCP server saved. Connect it to discover tools.").waitFor();
      const card = quarn.locator(".mcp-card", { hasText: "Loopback echo" });
      await expect(card.locator(".mcp-state").innerText()).resolves.toBe("STDIO · Configured — connect to discover tools");
      await card.getByRole("button", { name: "Connect" }).click();
      await quarn.getByText("Loopback echo connected with 1 tools.").waitFor();
      await expect(card.locator(".mcp-state").innerText()).resolves.toBe("STDIO · 1 tools ready");
      await page.screenshot({ path: screenshotPath("e2e-quarn-settings.jpg"), fullPage: true });
      await page.keyboard.press("Escape");
      await page.getByRole("dialog", { name: "Providers" }).waitFor({ state: "detached" });

      const written = await coreRequest(running, "/__orvel/ipc", {
        cmd: "write_memory_record",
        args: {
          mutation: {
            memoryId: null, kind: "task", title: "Water the e2e plants", markdown: "Water the plants on Sunday.", data: { note: "weekly" },
            fieldClassification: "standard", tags: ["home"], links: [], projectId: null, threadId: null, confidence: 0.9, freshUntil: null,
            assertionState: "active", correctionOf: null, tombstone: false, expectedRevision: 0,
          },
        },
      });
      expect(written, JSON.stringify(written.body)).toMatchObject({ status: 200, body: { ok: true } });
      await nav("Memory").click();
      await page.getByRole("button", { name: "List" }).click();
      await page.locator(".memory-section", { hasText: "Water the e2e plants" }).waitFor();
      await page.screenshot({ path: screenshotPath("e2e-memory-page.jpg"), fullPage: true });
      expect(pageErrors).toEqual([]);
    } finally {
      await context.close();
      if (core) {
        ended = await stopCore(core);
        rmSync(core.folder, { recursive: true, force: true });
      }
      await stopAccountService(service);
    }
    expect(ended, `the core's stderr:\n${core.stderr()}`).toEqual({ code: 0, signal: null });
    expect(core.stdout() + core.stderr()).not.toContain("e2e-secret-value");
  });
  // A page of another site, or of a sibling port, learns nothing of the app: it cannot frame it,
  // load its page or bridge, or tell either is there; the user's own visit opens it as before.
  it("opens only as the user's own top-level visit and cannot be framed or probed by another page", async () => {
    // A core of its own: the tests before it restart theirs.
    const running = await startCore();
    const corePage = `${running.origin}/`;
    const bridge = `${running.origin}/__orvel/bridge.js`;
    const probe = `<!doctype html><title>elsewhere</title>
<iframe id="framed" src="${corePage}"></iframe>
<script>
  window.results = {};
  const settle = (name, value) => { window.results[name] = value; };
  document.getElementById("framed").addEventListener("load", () => settle("frame", "loaded"));
  for (const [name, url] of [["page", ${JSON.stringify(corePage)}], ["bridgeFetch", ${JSON.stringify(bridge)}]])
    fetch(url, { mode: "no-cors", credentials: "include" }).then(() => settle(name, "answered"), () => settle(name, "failed"));
  const script = document.createElement("script");
  script.src = ${JSON.stringify(bridge)};
  script.onload = () => settle("bridgeScript", "ran");
  script.onerror = () => settle("bridgeScript", "refused");
  document.head.appendChild(script);
</script>`;
    const elsewhere = createServer((_request, response) => {
      response.writeHead(200, { "content-type": "text/html" });
      response.end(probe);
    });
    await new Promise<void>((done) => elsewhere.listen(0, "127.0.0.1", done));
    const port = (elsewhere.address() as AddressInfo).port;
    const context = await browser!.newContext();
    try {
      // localhost is another site than 127.0.0.1; another port of 127.0.0.1 is the same site but not the same origin.
      for (const origin of [`http://localhost:${port}`, `http://127.0.0.1:${port}`]) {
        const page = await context.newPage();
        // Each request the page made of the core, and how it ended: the core's status, or the
        // browser's own block (the frame's refusal, or the answer kept from a cross-origin reader).
        const asked: { request: import("playwright-core").Request; url: string; framed: boolean; outcome?: string }[] = [];
        // The core's status, once seen, stands over the browser's later block of the same request.
        const settle = (request: import("playwright-core").Request, outcome: string) => {
          const entry = asked.find((candidate) => candidate.request === request);
          if (entry && (entry.outcome === undefined || /^\d+$/.test(outcome))) entry.outcome = outcome;
        };
        page.on("request", (request) => {
          if (new URL(request.url()).origin !== running.origin) return;
          asked.push({ request, url: request.url(), framed: request.resourceType() === "document" });
        });
        page.on("response", (response) => settle(response.request(), String(response.status())));
        page.on("requestfailed", (request) => settle(request, request.failure()?.errorText ?? "failed"));
        await page.goto(`${origin}/`);
        await page.waitForFunction(() => Object.keys((window as any).results).length === 4);
        const results = await page.evaluate(() => (window as any).results);
        expect(results.bridgeScript, origin).toBe("refused");
        expect(typeof (await page.evaluate(() => (window as any).__ORVEL_IPC__)), origin).toBe("undefined");
        await expect.poll(() => asked.length >= 3 && asked.every((entry) => entry.outcome !== undefined), { timeout: 30_000 }).toBe(true);
        // The core's refusal, or the browser's block of a refused frame or a cross-origin answer.
        for (const entry of asked)
          expect(["403", "net::ERR_BLOCKED_BY_RESPONSE", "net::ERR_BLOCKED_BY_ORB", "net::ERR_ABORTED"], `${origin} ${entry.url}`).toContain(entry.outcome);
        expect(asked.some((entry) => entry.outcome === "403"), origin).toBe(true);
        expect(asked.some((entry) => entry.framed), origin).toBe(true);
        expect(asked.some((entry) => entry.url === bridge), origin).toBe(true);
        for (const frame of page.frames()) {
          if (frame === page.mainFrame()) continue;
          const bridged = await frame.evaluate(() => typeof (window as any).__ORVEL_IPC__).catch(() => "unreachable");
          expect(bridged, origin).not.toBe("function");
        }
        await page.close();
      }

      // The user's own visit opens the page, and its answer forbids every frame around it.
      const own = await context.newPage();
      const opened = await own.goto(running.url);
      expect(opened?.status()).toBe(200);
      const headers = opened!.headers();
      expect(headers["content-security-policy"]).toBe("frame-ancestors 'none'");
      expect(headers["x-frame-options"]).toBe("DENY");
      await own.waitForFunction(() => typeof (window as any).__ORVEL_IPC__?.invoke === "function");
      await own.close();
    } finally {
      await context.close();
      await new Promise<void>((done) => elsewhere.close(() => done()));
      await stopCore(running);
      rmSync(running.folder, { recursive: true, force: true });
    }
  });
});
