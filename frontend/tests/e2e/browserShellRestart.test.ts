import { expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page, Route } from "playwright-core";
import { screenshotPath } from "../browser/harness";
import { patience, testLimit } from "../patience";
import { withRestartingApp } from "./restartingApp";
import {
  binary,
  binaryMissing,
  coreRequest,
  freePort,
  ipc,
  describeAgainstTheCore,
} from "./core";

const stoppedLine = "ORVEL OS stopped before it answered: start it again, then check whether this was done before trying once more.";
const restartedLine = "ORVEL OS was restarted: open the address it printed to reconnect this page.";
const providerText = "Pellion needs a connected AI provider. Open Settings to connect and verify one.";
const noSessionLine = "This page has no valid ORVEL OS session: open the address ORVEL OS printed when it started.";
const awayReadLine = "ORVEL OS is not running, so this could not be read: start it again.";
const awayLine = "ORVEL OS is not running: start it again, and what you did here is made once it is back.";
const awayElsewhereLine =
  "ORVEL OS has not answered at this address for a while: what you did here is made only if it is started again here. Started at another address, it cannot have it: open the address it printed and do those again there.";
const heldReplyLine = "Not sent yet: ORVEL OS is not running. This message goes once it is back.";
const behindLine = "What you did here waits for another tab, where something was done before it: open the address ORVEL OS printed in that tab too, or close it.";
const behindStoppedLine = "Not made: ORVEL OS stopped during an earlier action, which may not have been done: check it, then do this again.";
const readyPlanning = `section[aria-label="Pellion planning workspace"]`;
const attachWaitingLine = "Not attached yet: ORVEL OS is not running. The file is attached once it is back.";
const screenFailures = ["Plans are unavailable right now.", "Unauthorized"];

async function openRail(page: Page, label: string) {
  await page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: label, exact: true }).click();
}

// A browser keeps a page's storage per origin: the core started again on the same workspace
// comes back on the same port, so what the page stored is still there.

describeAgainstTheCore("the browser shell over a restart", binaryMissing ? `the core binary ${binary} does not exist` : "", () => {
  it("comes back on the workspace's port, and the page keeps its theme and its stored hosts", withRestartingApp({}, async (app) => {
    const context = await app.browser.newContext({ viewport: { width: 1440, height: 900 } });
    const first = await context.newPage();
    await first.goto(app.running.url);
    await first.waitForFunction(() => document.documentElement.getAttribute("data-theme") !== null);
    await first.evaluate(() => {
      localStorage.setItem("orvel_theme", "orvel-light");
      localStorage.setItem("orvel_pellion_extra_runtime_hosts", JSON.stringify([{ id: "extra-kept", label: "Kept box", sshHost: "ada@kept" }]));
    });
    await first.close();
    const origin = app.running.origin;
    await app.stop();

    await app.start();
    expect(app.running.origin).toBe(origin);
    const again = await context.newPage();
    await again.goto(app.running.url);
    await again.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "orvel-light");
    expect(await again.evaluate(() => localStorage.getItem("orvel_pellion_extra_runtime_hosts"))).toContain("Kept box");
    await again.screenshot({ path: screenshotPath("e2e-browser-shell-restart.jpg") });
    await context.close();
  }));

  // The app stops; the tab asks the port for the app's proof before it opens its stream again,
  // and finds nothing listening yet (the app is still starting again); the page's calls
  // meanwhile wait behind the browser's few connections. Once the app is back, with another
  // token, its proof is not this tab's, and the tab says the app was restarted.
  it("an open tab whose asks for the app's proof found nothing listening says so once the app is back", withRestartingApp({}, async (app) => {
    const context = await app.browser.newContext({ viewport: { width: 1440, height: 900 } });
    // How many of the page's event streams opened.
    await context.addInitScript(() => {
      const Native = window.EventSource;
      const seen = { opened: 0 };
      Object.assign(window, { __streams: seen });
      window.EventSource = class extends Native {
        constructor(url: string | URL, init?: EventSourceInit) {
          super(url, init);
          this.addEventListener("open", () => (seen.opened += 1));
        }
      };
    });
    const page = await context.newPage();
    const pageErrors: string[] = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    await page.goto(app.running.url);
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") !== null);
    await page.waitForFunction(() => (window as unknown as { __streams: { opened: number } }).__streams.opened > 0);
    const firstToken = app.running.token;

    // Before the stream opens again the tab asks the port for the app's proof, where nothing
    // listens yet: again and again, ever later.
    const proof = /\/__orvel\/prove\?challenge=/;
    const calls = /\/__orvel\/ipc$/;
    const waitingCalls: Route[] = [];
    await page.route(calls, (route) => void waitingCalls.push(route));
    let proofsFailed = 0;
    page.on("requestfailed", (request) => void (proof.test(request.url()) && (proofsFailed += 1)));
    await app.stop();
    await expect.poll(() => proofsFailed, { timeout: patience }).toBeGreaterThan(1);

    await app.start();
    expect(app.running.token).not.toBe(firstToken);
    const line = page.getByRole("alert").filter({ hasText: restartedLine });
    await line.waitFor();

    // The waiting calls go on (the router lets them through as it goes), and wait for the
    // printed address.
    await page.unroute(calls);
    await page.goto(app.running.url);
    await line.waitFor({ state: "detached" });
    expect(await page.evaluate(() => window.__ORVEL_IPC__!.invoke("read_workspace_repair_status", {}).then(() => "answered", String))).toBe("answered");
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);

  // The page reads the workspace of itself as it starts: cut off by the app's stop, that read is
  // nothing the user did. It is read again once the app is back, and the page asks nothing of them.
  it("the page's own first read of the workspace, cut off by a stop, is read again once the app is back, and nothing is left for the user to check", withRestartingApp({}, async (app) => {
    const { context, page, pageErrors } = await app.openPage();
    // Every alert the page shows, however briefly.
    await page.addInitScript(() => {
      const shown: string[] = [];
      Object.assign(window, { __alertsShown: shown });
      new MutationObserver(() => {
        for (const alert of Array.from(document.querySelectorAll('[role="alert"]'))) {
          const text = alert.textContent ?? "";
          if (!shown.includes(text)) shown.push(text);
        }
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    // The page's first read of the workspace is held on its way until the app has stopped.
    const calls = /\/__orvel\/ipc$/;
    let heldRead: Route | undefined;
    const readHeld = new Promise<void>((resolve) =>
      void page.route(calls, (route) => {
        if (!heldRead && route.request().postDataJSON()?.cmd === "bootstrap_workspace") {
          heldRead = route;
          resolve();
          return;
        }
        void route.continue().catch(() => {});
      }),
    );
    let proofsFailed = 0;
    page.on("requestfailed", (request) => void (/\/__orvel\/prove\?/.test(request.url()) && (proofsFailed += 1)));
    await page.goto(app.running.url);
    await readHeld;
    await app.stop();
    await heldRead!.continue().catch(() => {});
    await expect.poll(() => proofsFailed, { timeout: patience }).toBeGreaterThan(0);

    await app.start();
    await page.getByRole("alert").filter({ hasText: restartedLine }).waitFor();
    await page.unroute(calls);
    await page.goto(app.running.url);
    await expect(page.locator(".sign-in-panel h1").textContent({ timeout: patience })).resolves.toBe("Sign in to ORVEL OS");
    // Whatever the page still had on its way has been answered.
    expect(await page.evaluate(() => window.__ORVEL_IPC__!.invoke("read_workspace_repair_status", {}).then(() => "answered", String))).toBe("answered");
    expect(await page.getByRole("alert").allTextContents()).toEqual([]);
    const shown = await page.evaluate(() => (window as unknown as { __alertsShown: string[] }).__alertsShown);
    expect(shown).not.toContain(stoppedLine);
    expect(shown.filter((text) => text !== restartedLine && text !== awayLine)).toEqual([]);
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);

  // What the user starts is theirs however the page reaches the call: after reading a file or a
  // recording, a pause, or loading a screen's module. Over a restart each such action keeps its
  // place in the user's order, goes numbered, and two alike are two; with the stream away it is
  // still numbered, so its answer comes on the stream and it runs once.
  it("keeps the user's actions over a restart, in order and each once, whatever the page awaited before making them", withRestartingApp({}, async (app) => {
    const { context, page, pageErrors } = await app.openPage();
    await page.goto(app.running.url);
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") !== null);
    // The page's own buttons: each makes a write (the shell's stand-in for one) once its wait is over.
    const kinds = ["direct", "file", "audio", "timer", "module"];
    await page.evaluate(() => {
      const ipc = window.__ORVEL_IPC__!;
      const state = { made: [] as string[], settled: [] as string[] };
      Object.assign(window, { __actions: state });
      const act = (key: string) => {
        state.made.push(key);
        void ipc.invoke("test:slow_call", { key, ms: 0 }).then(() => state.settled.push(key), (error) => state.settled.push(`${key} rejected: ${error}`));
      };
      const waits: Record<string, () => Promise<unknown>> = {
        file: () => new Blob(["notes"]).text(),
        audio: () => new OfflineAudioContext(1, 128, 8000).startRendering(),
        timer: () => new Promise((done) => setTimeout(done, 20)),
        // Written out of the test's own module loader, which would take the import for its own.
        module: () => new Function("url", "return import(url)")(URL.createObjectURL(new Blob(["export const screen = 1;"], { type: "text/javascript" }))),
      };
      const bar = document.createElement("div");
      bar.style.cssText = "position:fixed;top:0;left:0;z-index:2147483647;background:white";
      for (const name of ["direct", ...Object.keys(waits)]) {
        const button = document.createElement("button");
        button.id = `act-${name}`;
        button.textContent = name;
        const wait = waits[name];
        button.onclick = wait ? () => void wait().then(() => act(name)) : () => act(name);
        bar.append(button);
      }
      document.body.append(bar);
    });
    const made = () => page.evaluate(() => (window as unknown as { __actions: { made: string[] } }).__actions.made.length);
    const settled = () => page.evaluate(() => (window as unknown as { __actions: { settled: string[] } }).__actions.settled);
    const clickEach = async () => {
      for (const kind of kinds) {
        const before = await made();
        await page.click(`#act-${kind}`);
        await expect.poll(made).toBe(before + 1);
      }
    };
    const sent: { key: string; numbered: boolean }[] = [];
    page.on("request", (request) => {
      if (!request.url().endsWith("/__orvel/ipc") || !app.core || request.headers()["authorization"] !== `Bearer ${app.running.token}`) return;
      const body = JSON.parse(request.postData() ?? "{}");
      if (body.cmd === "test:slow_call") sent.push({ key: body.args.key, numbered: request.headers()["x-orvel-call"] !== undefined });
    });
    const runs = async (key: string) => (await ipc(app.running!, "test:runs", { key })).runs;

    await app.stop();
    await app.start();
    await page.getByRole("alert").filter({ hasText: restartedLine }).waitFor();
    // Each action twice while the page is refused, then the printed address in the same tab.
    await clickEach();
    await clickEach();
    await page.goto(app.running.url);
    await expect.poll(async () => (await settled()).length).toBe(2 * kinds.length);
    expect([...(await settled())].sort()).toEqual([...kinds, ...kinds].sort());
    expect(sent).toEqual([...kinds, ...kinds].map((key) => ({ key, numbered: true })));
    for (const kind of kinds) expect(await runs(kind), kind).toBe(2);

    // The stream away (the browser's tries to open it again fail): each action still numbered.
    sent.length = 0;
    await page.route(/\/__orvel\/events\?token=[^&]*&stream=/, (route) => route.abort("connectionrefused"));
    await expect(coreRequest(app.running, "/__orvel/drop-streams", {})).resolves.toMatchObject({ status: 200 });
    await clickEach();
    await expect.poll(() => sent.length).toBe(kinds.length);
    expect(sent).toEqual(kinds.map((key) => ({ key, numbered: true })));
    await page.unroute(/\/__orvel\/events\?token=[^&]*&stream=/);
    await expect.poll(async () => (await settled()).length, { timeout: patience }).toBe(3 * kinds.length);
    expect((await settled()).filter((value) => value.includes("rejected"))).toEqual([]);
    for (const kind of kinds) expect(await runs(kind), kind).toBe(3);
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);

  // The app stopped, for as long as it takes: what the user does meanwhile is refused by nothing,
  // the page says the app is not running, and once it is started again and its address opened,
  // each action is made once, in the order it was made.
  it("keeps what the user does while the app is stopped and makes each once, in order, when it is back", withRestartingApp({}, async (app) => {
    const { context, page, pageErrors } = await app.openPage();
    await page.goto(app.running.url);
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") !== null);
    await page.evaluate(() => {
      const ipc = window.__ORVEL_IPC__!;
      const settled: string[] = [];
      Object.assign(window, {
        __settled: settled,
        __act: (key: string) =>
          void ipc.invoke("test:slow_call", { key, ms: 0 }).then(() => settled.push(key), (error) => settled.push(`${key} rejected: ${error}`)),
      });
    });
    const settled = () => page.evaluate(() => (window as unknown as { __settled: string[] }).__settled.slice());
    const sent: string[] = [];
    page.on("request", (request) => {
      if (!request.url().endsWith("/__orvel/ipc") || !app.core || request.headers()["authorization"] !== `Bearer ${app.running.token}`) return;
      const body = JSON.parse(request.postData() ?? "{}");
      if (body.cmd === "test:slow_call") sent.push(body.args.key);
    });

    await app.stop();
    const keys = ["rename", "file", "rename again", "message"];
    for (const key of keys) await page.evaluate((name) => (window as unknown as { __act(key: string): void }).__act(name), key);
    await page.getByRole("alert").filter({ hasText: awayLine }).waitFor();
    await page.screenshot({ path: screenshotPath("e2e-app-away.jpg") });
    // Nothing is refused however long the app stays away: the page keeps the actions with no deadline.
    await expect(settled()).resolves.toEqual([]);

    await app.start();
    await page.getByRole("alert").filter({ hasText: restartedLine }).waitFor();
    await page.goto(app.running.url);
    await expect.poll(settled).toEqual(keys);
    expect(sent).toEqual(keys);
    for (const key of keys) expect(await ipc(app.running, "test:runs", { key }), key).toMatchObject({ runs: 1 });
    await expect(page.getByRole("alert").filter({ hasText: awayLine }).count()).resolves.toBe(0);
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);

  // Tabs of one address keep their actions each for itself, but the user made them in one order:
  // they go in that order, whichever tab takes the new address first, and a tab that is gone holds
  // nothing back.
  it("two tabs' actions kept while the app is stopped go in the order made, whichever tab takes the new address first", withRestartingApp({}, async (app) => {
    const context = await app.browser.newContext({ viewport: { width: 1440, height: 900 } });
    const sent: string[] = [];
    const pageErrors: string[] = [];
    // A tab knows the app is away once its ask for the app's proof found nothing: what it is
    // given then is kept, never sent into the going app.
    const proofsFailed = new Map<Page, number>();
    const openTab = async () => {
      const tab = await context.newPage();
      tab.on("pageerror", (error) => pageErrors.push(error.message));
      proofsFailed.set(tab, 0);
      tab.on("requestfailed", (request) => {
        if (/\/__orvel\/prove\?/.test(request.url())) proofsFailed.set(tab, (proofsFailed.get(tab) ?? 0) + 1);
      });
      tab.on("request", (request) => {
        if (!request.url().endsWith("/__orvel/ipc") || !app.core || request.headers()["authorization"] !== `Bearer ${app.running.token}`) return;
        const body = JSON.parse(request.postData() ?? "{}");
        if (body.cmd === "test:slow_call") sent.push(body.args.key);
      });
      await tab.goto(app.running!.url);
      await tab.waitForFunction(() => document.documentElement.getAttribute("data-theme") !== null);
      await tab.evaluate(() => {
        const settled: string[] = [];
        Object.assign(window, {
          __settled: settled,
          __act: (key: string) =>
            void window.__ORVEL_IPC__!.invoke("test:slow_call", { key, ms: 0 }).then(() => settled.push(key), (error) => settled.push(`${key} rejected: ${error}`)),
        });
      });
      return tab;
    };
    const act = (tab: Page, key: string) => tab.evaluate((name) => (window as unknown as { __act(key: string): void }).__act(name), key);
    const settled = (tab: Page) => tab.evaluate(() => (window as unknown as { __settled: string[] }).__settled.slice());
    const line = (tab: Page, text: string) => tab.getByRole("alert").filter({ hasText: text });
    const stopAndAct = async (acts: [Page, string][]) => {
      const tabs = new Set(acts.map(([tab]) => tab));
      const failedBefore = new Map(Array.from(tabs, (tab) => [tab, proofsFailed.get(tab) ?? 0]));
      await app.stop();
      for (const tab of tabs) await expect.poll(() => proofsFailed.get(tab), { timeout: patience }).toBeGreaterThan(failedBefore.get(tab)!);
      for (const [tab, key] of acts) {
        await act(tab, key);
        await line(tab, awayLine).waitFor();
      }
      await app.start();
      for (const tab of tabs) await line(tab, restartedLine).waitFor();
    };
    const first = await openTab();
    const second = await openTab();

    await stopAndAct([[first, "first tab, first"], [second, "second tab"], [first, "first tab, again"]]);
    // The second tab takes the new address first: its action waits for the first tab's earlier one, and says so.
    await second.goto(app.running!.url);
    await line(second, behindLine).waitFor();
    expect(sent).toEqual([]);
    await first.goto(app.running!.url);
    await expect.poll(() => sent.slice(), { timeout: patience }).toEqual(["first tab, first", "second tab", "first tab, again"]);
    await expect.poll(() => settled(first), { timeout: patience }).toEqual(["first tab, first", "first tab, again"]);
    await expect.poll(() => settled(second), { timeout: patience }).toEqual(["second tab"]);
    for (const key of sent) expect(await ipc(app.running!, "test:runs", { key }), key).toMatchObject({ runs: 1 });
    for (const tab of [first, second]) expect(await tab.getByRole("alert").allTextContents()).toEqual([]);

    // A tab closed with its action still kept holds the other tab's back no longer.
    sent.length = 0;
    await stopAndAct([[first, "closed tab"], [second, "open tab"]]);
    await second.goto(app.running!.url);
    await line(second, behindLine).waitFor();
    await first.close();
    await expect.poll(() => settled(second), { timeout: patience }).toEqual(["second tab", "open tab"]);
    expect(sent).toEqual(["open tab"]);
    expect(await ipc(app.running!, "test:runs", { key: "closed tab" })).toMatchObject({ runs: 0 });
    expect(await second.getByRole("alert").allTextContents()).toEqual([]);
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);

  // The app started again at another port is at another origin: the tab cannot reach it, nor hand
  // it what it keeps. Once nothing has answered at its address for a long while, the tab no longer
  // says what it keeps is made once the app is back.
  it("a tab whose address has not answered for a long while no longer says what it keeps is made once the app is back", withRestartingApp({ env: { ORVEL_PAGE_AWAY_ELSEWHERE_MS: "1500" } }, async (app) => {
    const { context, page, pageErrors } = await app.openPage();
    let proofsFailed = 0;
    page.on("requestfailed", (request) => void (/\/__orvel\/prove\?/.test(request.url()) && (proofsFailed += 1)));
    await page.goto(app.running.url);
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") !== null);
    const oldPort = Number(new URL(app.running.origin).port);
    await app.stop();
    await expect.poll(() => proofsFailed, { timeout: patience }).toBeGreaterThan(0);
    await page.evaluate(() => {
      const settled: string[] = [];
      Object.assign(window, { __settled: settled });
      void window.__ORVEL_IPC__!.invoke("test:slow_call", { key: "rename", ms: 0 }).then(() => settled.push("rename"), (error) => settled.push(`rename: ${error}`));
    });
    await page.getByRole("alert").filter({ hasText: awayLine }).waitFor();

    await app.start(await freePort());
    expect(Number(new URL(app.running.origin).port)).not.toBe(oldPort);
    await page.getByRole("alert").filter({ hasText: awayElsewhereLine }).waitFor({ timeout: patience });
    await expect(page.getByText(awayLine).count()).resolves.toBe(0);
    // Still kept, and made nowhere: the app elsewhere never had it.
    await expect(page.evaluate(() => (window as unknown as { __settled: string[] }).__settled.slice())).resolves.toEqual([]);
    expect(await ipc(app.running, "test:runs", { key: "rename" })).toMatchObject({ runs: 0 });
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);

  // An action whose request was out as the app stopped may have been run by it: the process started
  // again cannot tell, so it is refused in words, never run a second time. Those made after it are
  // not made ahead of it either: each is refused in words that say why, and what the user does
  // once told is made.
  it("a read in flight at the stop is asked again of the app started again when the user made it, and none says to check whether it was done", withRestartingApp({}, async (app) => {
    const { context, page, pageErrors } = await app.openPage();
    await page.goto(app.running.url);
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") !== null);
    // Both reads are to go out to the app: the page's own is refused unsent until the app here proved itself.
    await expect(page.evaluate(() => window.__ORVEL_IPC__!.appProven!())).resolves.toBe(true);
    // The user's read is a click's; the page's own is made with no input of the user's.
    await page.evaluate(() => {
      const ipc = window.__ORVEL_IPC__!;
      const settled: string[] = [];
      const read = (who: string) =>
        void ipc.invoke("read_workspace_repair_status", { asker: who }).then(
          (status) => settled.push(`${who}: ${typeof (status as { required?: unknown }).required === "boolean" ? "read" : "odd"}`),
          (error) => settled.push(`${who} rejected: ${error}`),
        );
      Object.assign(window, { __settled: settled, __pageRead: () => read("page") });
      const button = document.createElement("button");
      button.id = "read";
      button.textContent = "read";
      button.style.cssText = "position:fixed;bottom:0;right:0;z-index:2147483647";
      button.onclick = () => read("user");
      document.body.append(button);
    });
    const settled = () => page.evaluate(() => (window as unknown as { __settled: string[] }).__settled.slice());
    // Both reads' requests are out when the app stops under them.
    const out = new Set<string>();
    let bothOut: () => void = () => undefined;
    const stopping = new Promise<void>((resolve) => (bothOut = resolve));
    let cutting = true;
    await page.route("**/__orvel/ipc", (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (!cutting || body.cmd !== "read_workspace_repair_status" || !body.args?.asker) return route.continue();
      return (async () => {
        out.add(body.args.asker);
        if (out.size === 2 && app.running) {
          await app.stop();
          bothOut();
        } else await stopping;
        await route.abort("connectionreset");
      })();
    });
    await page.click("#read");
    await page.evaluate(() => (window as unknown as { __pageRead: () => void }).__pageRead());
    await stopping;
    // Asked again while the app is stopped, they find nothing; once it is back, they reach it.
    await expect.poll(() => page.getByRole("alert").filter({ hasText: awayLine }).count(), { timeout: patience }).toBe(1);
    cutting = false;
    await app.start();
    await page.getByRole("alert").filter({ hasText: restartedLine }).waitFor();
    await page.goto(app.running.url);
    // A read changed nothing, so none waits on the user to check it. The user's is asked again of
    // the app started again, and answered; the page's own is too, or, when its second try met
    // nothing, said not read while the app was away.
    await expect.poll(async () => (await settled()).length, { timeout: patience }).toBe(2);
    const outcomes = await settled();
    expect(outcomes).toContain("user: read");
    expect(["page: read", `page rejected: TypeError: ${awayReadLine}`]).toContain(outcomes.find((outcome) => outcome.startsWith("page")));
    await expect.poll(() => page.getByRole("alert").count(), { timeout: patience }).toBe(0);
    expect(pageErrors).toEqual([]);
    await context.close();
  }));

  it("an action in flight at the stop is refused in words by the app started again, and those after it are refused too, never made ahead of it", withRestartingApp({}, async (app) => {
    const { context, page, pageErrors } = await app.openPage();
    await page.goto(app.running.url);
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") !== null);
    // Each rename is the user's click on a button of the page's.
    await page.evaluate(() => {
      const ipc = window.__ORVEL_IPC__!;
      const settled: string[] = [];
      Object.assign(window, { __settled: settled });
      const button = document.createElement("button");
      button.id = "act";
      button.textContent = "act";
      button.style.cssText = "position:fixed;bottom:0;right:0;z-index:2147483647";
      button.onclick = () => {
        const key = button.dataset.key ?? "";
        void ipc.invoke("test:slow_call", { key, ms: 0 }).then(() => settled.push(key), (error) => settled.push(`${key} rejected: ${error}`));
      };
      document.body.append(button);
    });
    const settled = () => page.evaluate(() => (window as unknown as { __settled: string[] }).__settled.slice());
    const act = async (key: string) => {
      await page.evaluate((name) => (document.getElementById("act")!.dataset.key = name), key);
      await page.click("#act");
    };
    const sent: string[] = [];
    page.on("request", (request) => {
      if (!request.url().endsWith("/__orvel/ipc") || !app.core || request.headers()["authorization"] !== `Bearer ${app.running.token}`) return;
      const body = JSON.parse(request.postData() ?? "{}");
      if (body.cmd === "test:slow_call") sent.push(body.args.key);
    });
    // The first rename's request is out when the app stops under it: its connection goes with the app.
    let stopped: () => void = () => undefined;
    const stopping = new Promise<void>((resolve) => (stopped = resolve));
    await page.route("**/__orvel/ipc", async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (body.cmd !== "test:slow_call" || body.args?.key !== "rename to Atlas" || !app.core) return route.continue();
      await app.stop();
      stopped();
      await route.abort("connectionreset");
    });
    await act("rename to Atlas");
    await stopping;
    await page.unroute("**/__orvel/ipc");
    await page.getByRole("alert").filter({ hasText: awayLine }).waitFor();
    await act("rename to Beacon");
    await act("rename to Compass");
    await expect(settled()).resolves.toEqual([]);
    // Leaving the tab would drop them: the browser asks first, and the tab stays when told to.
    await page.mouse.click(2, 2);
    const asked = new Promise<string>((resolve) => {
      page.once("dialog", (dialog) => void dialog.dismiss().then(() => resolve(dialog.type())));
      page.once("close", () => resolve("closed without asking"));
    });
    await page.close({ runBeforeUnload: true });
    await expect(asked).resolves.toBe("beforeunload");
    expect(page.isClosed()).toBe(false);

    sent.length = 0;
    await app.start();
    await page.getByRole("alert").filter({ hasText: restartedLine }).waitFor();
    await page.goto(app.running.url);
    const behind = ["rename to Beacon", "rename to Compass"];
    // Each refusal is told as it comes: which of them the page hears first is not the point.
    await expect.poll(settled, { timeout: patience }).toHaveLength(3);
    expect((await settled()).sort()).toEqual(
      [`rename to Atlas rejected: TypeError: ${stoppedLine}`, ...behind.map((key) => `${key} rejected: ${behindStoppedLine}`)].sort(),
    );
    expect(sent).toEqual([]);
    for (const key of ["rename to Atlas", ...behind]) expect(await ipc(app.running, "test:runs", { key }), key).toMatchObject({ runs: 0 });
    // The page says it once, over its screens, until dismissed.
    const notMade = page.getByRole("alert").filter({ hasText: behindStoppedLine });
    await notMade.waitFor();
    await notMade.getByRole("button", { name: "Dismiss" }).click();
    // Told, the user does them again, in their order: each is made once.
    const again = ["rename to Atlas", ...behind];
    for (const key of again) await act(key);
    await expect.poll(settled, { timeout: patience }).toHaveLength(3 + again.length);
    expect((await settled()).slice(3)).toEqual(again);
    expect(sent).toEqual(again);
    for (const key of again) expect(await ipc(app.running, "test:runs", { key }), key).toMatchObject({ runs: 1 });
    // Nothing kept, the page says nothing more of the app's absence, and is left without a question.
    await expect(page.getByRole("alert").count()).resolves.toBe(0);
    expect(pageErrors).toEqual([]);
    let questioned = false;
    page.on("dialog", (dialog) => {
      questioned = true;
      void dialog.accept();
    });
    const closed = new Promise((resolve) => page.once("close", resolve));
    await page.close({ runBeforeUnload: true });
    await closed;
    expect(questioned).toBe(false);
    await context.close();
  }), testLimit);

  // A Send made while the app is away, behind the user's write that was in flight at the stop, is
  // not sent ahead of it either: its reply says so in words, and the message stays in the conversation.
  it("a planning message kept behind a write in flight at the stop is not sent, says why, and stays shown", withRestartingApp({ signedIn: "restart-behind-e2e@example.test", provider: true }, async (app) => {
    const { context, page, pageErrors } = await app.openPage();
    await page.goto(app.running.url);
    await openRail(page, "Pellion");
    await page.locator(readyPlanning).waitFor();
    await page.evaluate(() => {
      const button = document.createElement("button");
      button.id = "rename";
      button.textContent = "rename";
      button.style.cssText = "position:fixed;bottom:0;right:0;z-index:2147483647";
      button.onclick = () => void window.__ORVEL_IPC__!.invoke("test:slow_call", { key: "rename", ms: 0 }).catch(() => undefined);
      document.body.append(button);
    });
    let stopped: () => void = () => undefined;
    const stopping = new Promise<void>((resolve) => (stopped = resolve));
    await page.route("**/__orvel/ipc", async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (body.cmd !== "test:slow_call" || !app.core) return route.continue();
      await app.stop();
      stopped();
      await route.abort("connectionreset");
    });
    await page.click("#rename");
    await stopping;
    await page.unroute("**/__orvel/ipc");
    await page.getByRole("alert").filter({ hasText: awayLine }).waitFor();
    const composer = page.getByLabel("Message Pellion");
    await composer.fill("Plan the east wing");
    await composer.press("Enter");
    const reply = page.locator(".pellion-stream .pellion-message-assistant").last();
    await expect.poll(() => reply.innerText(), { timeout: patience }).toContain(heldReplyLine);

    await app.start();
    await page.getByRole("alert").filter({ hasText: restartedLine }).waitFor();
    await page.goto(app.running.url);
    await expect.poll(() => reply.innerText(), { timeout: patience }).toContain(behindStoppedLine);
    await page.getByRole("alert").filter({ hasText: behindStoppedLine }).waitFor();
    await expect(page.locator(".pellion-stream .pellion-message-user").last().innerText()).resolves.toContain("Plan the east wing");
    expect(JSON.stringify((await app.provider.seen()).accepted)).not.toContain("east wing");
    expect(await ipc(app.running, "test:runs", { key: "rename" })).toMatchObject({ runs: 0 });
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);

  // Every action of the user's over a restart is kept for the new token, however many: 250,
  // then a Send, are each made once, in the order made, once the printed address is opened.
  it("250 actions and a Send made over a restart are each made once, in order, under the new address", withRestartingApp({ signedIn: "restart-bound-e2e@example.test", provider: true }, async (app) => {
    const context = await app.browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    await page.goto(app.running.url);
    await openRail(page, "Pellion");
    await page.locator(readyPlanning).waitFor();
    const sent: string[] = [];
    page.on("request", (request) => {
      if (!request.url().endsWith("/__orvel/ipc") || !app.core || request.headers()["authorization"] !== `Bearer ${app.running.token}`) return;
      const body = JSON.parse(request.postData() ?? "{}");
      if (body.cmd === "test:slow_call") sent.push(body.args.key);
    });
    await app.stop();
    await app.start();
    await page.getByRole("alert").filter({ hasText: restartedLine }).waitFor();
    const keys = Array.from({ length: 250 }, (_, i) => `held-${i}`);
    await page.evaluate((names) => {
      const settled: string[] = [];
      Object.assign(window, { __settled: settled });
      for (const key of names)
        void window.__ORVEL_IPC__!.invoke("test:slow_call", { key, ms: 0 }).then(() => settled.push(key), (error) => settled.push(`${key}: ${error}`));
    }, keys);
    const acceptedBefore = (await app.provider.seen()).accepted.length;
    const composer = page.getByLabel("Message Pellion");
    await composer.fill("One plan more");
    await composer.press("Enter");
    await page.goto(app.running.url);
    const settled = () => page.evaluate(() => (window as unknown as { __settled: string[] }).__settled.slice());
    await expect.poll(settled, { timeout: patience }).toEqual(keys);
    expect(sent).toEqual(keys);
    const running = app.running;
    for (const key of [keys[0], keys[199], keys[200], keys[249]]) expect(await ipc(running, "test:runs", { key }), key).toMatchObject({ runs: 1 });
    await expect.poll(async () => (await app.provider.seen()).accepted.length, { timeout: patience }).toBeGreaterThan(acceptedBefore);
    expect((await app.provider.seen()).refusals).toEqual([]);
    const reply = page.locator(".pellion-stream .pellion-message-assistant").last();
    await expect.poll(async () => (await reply.innerText()).replace(/\s+/g, " ").trim().length, { timeout: patience }).toBeGreaterThan(0);
    expect(await page.getByText(restartedLine).count()).toBe(0);
    expect(await page.getByText(providerText).count()).toBe(0);
    await context.close();
  }), testLimit);

  // The port is kept, so the address printed after a restart differs from the open tab's only
  // after "#": the tab is not loaded again and must take the new token from the fragment.
  it("a file dropped on the Coding box while the app is stopped says in words that it waits, and is attached once the app is back", withRestartingApp({ signedIn: "restart-attach-e2e@example.test" }, async (app) => {
    const project = join(app.folder, "project");
    mkdirSync(project);
    await ipc(app.running, "pellion_create_session", { projectPath: project, title: "Attach while away" });
    const { context, page, pageErrors } = await app.openPage({ width: 1280, height: 800 });
    await page.goto(app.running.url);
    await openRail(page, "Coding");
    await page.locator(".coding-host .conv-composer").waitFor();

    await app.stop();
    await page.locator(".conv-composer").evaluate((element) => {
      const data = new DataTransfer();
      data.items.add(new File(["the build flags"], "flags.txt", { type: "text/plain" }));
      element.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await page.locator(".coding-host").getByRole("status").filter({ hasText: attachWaitingLine }).waitFor({ timeout: patience });
    await page.screenshot({ path: screenshotPath("e2e-coding-attach-while-away.jpg") });

    await app.start();
    await page.getByRole("alert").filter({ hasText: restartedLine }).waitFor();
    await page.goto(app.running.url);
    await page.getByRole("button", { name: "Remove flags.txt" }).waitFor({ timeout: patience });
    expect(await page.locator(".coding-host").getByText(attachWaitingLine).count()).toBe(0);
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);

  it("an open tab says once that the app was restarted over its screens, and takes the new address without a reload or losing a draft", withRestartingApp({ signedIn: "restart-e2e@example.test", provider: true }, async (app) => {
    const { context, page, pageErrors } = await app.openPage();
    await page.goto(app.running.url);
    await openRail(page, "Pellion");
    await page.locator(readyPlanning).waitFor();
    await page.evaluate(() => Object.assign(window, { __sameDocument: true }));
    const composer = page.getByLabel("Message Pellion");
    await composer.fill("A plan I have not sent yet");
    const firstToken = app.running.token;

    await app.stop();
    await app.start();
    expect(app.running.url.slice(0, app.running.url.indexOf("#"))).toBe(page.url().split("#")[0]);
    expect(app.running.token).not.toBe(firstToken);

    // With the old token only: one line over the page, which stays as it was, and no
    // screen's own failure beside it; a call made meanwhile waits for the new token.
    const line = page.getByRole("alert").filter({ hasText: restartedLine });
    await line.waitFor();
    await page.evaluate(() => {
      (window as unknown as { __waiting?: Promise<string> }).__waiting = window.__ORVEL_IPC__!.invoke("read_workspace_repair_status", {}).then(() => "answered", String);
    });
    for (const failure of screenFailures) expect(await page.getByText(failure).count(), failure).toBe(0);
    expect(await page.getByRole("navigation", { name: "Primary navigation" }).count()).toBe(1);
    await page.locator(readyPlanning).waitFor();
    expect(await composer.inputValue()).toBe("A plan I have not sent yet");
    await page.screenshot({ path: screenshotPath("e2e-browser-shell-restarted-line.jpg") });

    // The printed address opened in the same tab: a change of fragment only.
    await page.goto(app.running.url);
    await line.waitFor({ state: "detached" });
    expect(await page.evaluate(() => (window as unknown as { __sameDocument?: boolean }).__sameDocument)).toBe(true);
    expect(await page.evaluate(() => (window as unknown as { __waiting: Promise<string> }).__waiting)).toBe("answered");
    expect(await composer.inputValue()).toBe("A plan I have not sent yet");
    expect(await page.evaluate(() => location.hash)).toBe("");
    expect(await page.evaluate(() => sessionStorage.getItem("orvel.browserShell.token"))).toBe(app.running.token);
    await openRail(page, "Coding");
    await page.locator(".coding-host").waitFor();
    await openRail(page, "Pellion");
    await page.locator(readyPlanning).waitFor();
    expect(await page.evaluate(() => window.__ORVEL_IPC__!.invoke("read_workspace_repair_status", {}).then(() => "answered", String))).toBe("answered");
    for (const failure of screenFailures) expect(await page.getByText(failure).count(), failure).toBe(0);
    expect(await page.getByRole("alert").filter({ hasText: restartedLine }).count()).toBe(0);

    // Restarted again and loaded again, the tab still holds the old token only: the same line,
    // not the start-up failure.
    await app.stop();
    await app.start();
    await line.waitFor();
    await page.reload();
    await line.waitFor();
    for (const failure of screenFailures) expect(await page.getByText(failure).count(), failure).toBe(0);
    await page.goto(app.running.url);
    await line.waitFor({ state: "detached" });
    await page.locator(readyPlanning).waitFor();

    // A wrong token in the fragment never worked here: the page has no session, and the
    // printed address mends it.
    const noSession = page.getByRole("alert").filter({ hasText: noSessionLine });
    await page.evaluate(() => { location.hash = "#token=not-the-token"; });
    await noSession.waitFor();
    expect(await page.evaluate(() => location.hash)).toBe("");
    await page.goto(app.running.url);
    await noSession.waitFor({ state: "detached" });
    await page.locator(readyPlanning).waitFor();

    // A tab opened without a token says the same.
    const bare = await context.newPage();
    await bare.goto(app.running.url.slice(0, app.running.url.indexOf("#")));
    await bare.getByRole("alert").filter({ hasText: noSessionLine }).waitFor();
    await bare.close();
    expect(pageErrors).toEqual([]);
    await context.close();
  }), testLimit);
});
