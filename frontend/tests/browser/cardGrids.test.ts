import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import type { NavigationKey } from "../../src/shell/frame/navigation";
import { pageTitle } from "../../src/shell/frame/navigation";
import { openPage, pageQuiet, screenshotPath, signedInShellAnswer, signedInSnapshot, type FakeShell, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const sizes = [
  { width: 1920, height: 1080 },
  { width: 1440, height: 900 },
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];

type Row = Record<string, any>;

// The longest texts the records can carry: sentences that must wrap, and unbroken tokens
// (ids, paths, addresses) that can only wrap anywhere.
const token = (prefix: string) => `${prefix}${"0123456789abcdef".repeat(6)}`;
const longUrl = `https://studio-workstation.tailnet-0a1b2c3d.ts.net:8642/dashboards/${token("console-")}/index.html?session=${token("s")}`;
const longPath = `/home/ada/.local/share/com.vaskerune.orvelos/ORVEL_OS/agents/${token("hermes-")}/SOUL.md`;
const longHost = `ada@${token("build-host-")}.studio.internal`;
const longName = "Studio workstation in the attic with the GPU, the backup disks and the old printer server";

const receipts = [
  // What a dashboard search of a machine with nothing listening records.
  { id: "receipt-discovery", action: "Dashboard Discovery", result: "1 systems, 0 dashboards found; no dashboard candidates found", timestamp: "2026-12-16T10:05:00Z", target: longName, proof: `machine_id=${token("machine-")}\nssh_target=${longHost}\nmode=read-only listener survey over ssh\nprobed_ports=22,80,443,3000,5173,7860,8000,8080,8642,8888,9119\nresult=no dashboard candidates found` },
  { id: "receipt-provider", action: "Verify Provider", result: "verified", timestamp: "2026-12-16T10:00:00Z", target: "provider", proof: `account_ref=account.12\nkey_fingerprint=${token("sha256:")}` },
  { id: "receipt-route", action: "Resolve Dashboard Route", result: token("tailscale-setup-required-"), timestamp: "2026-12-16T09:58:00Z", target: longUrl, proof: `dashboard_id=${token("dashboard-machine-1-hermes-")}\nurl=${longUrl}\nroute=tailscale-setup-required because the machine has no tailnet address and no session tunnel was asked for` },
  { id: "receipt-status", action: "Machine Status Check", result: "ssh reachable", timestamp: "2026-12-16T09:30:00Z", target: longHost, proof: `ssh_target=${longHost}\nhostname=${token("studio-")}\nos=Debian GNU/Linux 12 (bookworm) on x86_64 with kernel Linux 6.1.0-28-amd64 #1 SMP PREEMPT_DYNAMIC\nkernel=Linux 6.1.0` },
  { id: "receipt-file", action: "Save Agent File", result: "saved", timestamp: "2026-12-16T09:00:00Z", target: longPath, proof: "no structured proof, a sentence that the core wrote as it was and that runs on past the width of any card the grid can give it" },
];

const machines = [
  { id: "machine-1", name: longName, status: "online", role: "Build host for every nightly image and the release signing", os: "Debian GNU/Linux 12 (bookworm)", sshHost: longHost, tags: ["lab", token("tag-")], sudoAccess: true, sudoCredentialId: `machine:${token("machine-")}:sudo`, updatedAt: "2026-12-16T08:10:00Z" },
  { id: token("machine-"), name: token("build-host-"), status: token("needs-host-key-confirmation-"), updatedAt: "2026-12-16T08:09:00Z" },
];

const agents = [
  { id: "agent-1", name: "Hermes desk for the nightly release checks and the customer follow-ups", status: "registered", runtime: "Hermes", role: "Operator who watches every queue", hostId: "machine-1", soulPath: longPath, workingDirectory: longPath, messageCommand: `hermes send --profile ${token("p")}`, risk: "medium", updatedAt: "2026-12-16T07:00:00Z" },
  { id: "agent-2", name: token("agent-"), status: "registered", runtime: token("runtime-"), role: "", hostId: token("machine-"), updatedAt: "2026-12-16T06:00:00Z" },
];

const dashboards = [
  { id: "dashboard-1", name: "Hermes console for the attic workstation and its nightly runs", runtime: "Hermes", hostId: "machine-1", url: longUrl, routeMode: "tailscale-setup-required", status: "saved", source: "port 8642 open | title Hermes" },
  { id: "dashboard-2", name: token("dashboard-"), runtime: token("runtime-"), hostId: "machine-1", url: `http://${token("h")}.lan:3000/`, routeMode: "direct", status: token("status-") },
];

const dashboardCandidates = [
  { name: "OpenHands workspace for the attic workstation and the GPU jobs", runtime: "OpenHands", url: longUrl, routeMode: "needs-tunnel", status: "local-only", evidence: ["port 3000 open"] },
  { name: token("candidate-"), runtime: "Hermes", url: `http://${token("h")}.lan:8642/`, routeMode: token("route-"), status: "candidate", evidence: [] },
];

const networkCandidates = [
  { address: "192.168.178.254", hostname: token("printer-") + ".fritz.box", hostnameSource: "mdns", openPorts: [22, 80, 443, 3000, 5173, 8080, 8642, 9119], evidence: [22, 80, 443, 3000, 5173, 8080, 8642, 9119].map((port) => `tcp/${port} port answered the connect within the probe window`) },
];

const vault = {
  localEntries: [{ entryId: "vault.1", source: "local", friendlyLabel: "Work OpenAI key for the release pipeline and the nightly evaluation runs", providerLabel: token("provider-"), credentialKind: "api_key", localSecretState: "stored", deviceAvailability: "this_device" }],
  remoteMetadata: [],
};

const connections = [
  { runtime: "codex", label: "Codex", detail: `Signed out of Codex. Run codex login on ${longHost} and sign in with the account that owns the workspace.`, state: "sign-in-required", installed: true, terminalCommand: `codex login --profile ${token("p")}` },
  { runtime: "claude-code", label: "Claude Code", detail: "Claude Code 2.1.44 is signed in with the team plan and can start work on this machine.", state: "ready", installed: true, terminalCommand: "claude" },
];

// As the core answers: this computer first, then each machine asked.
function runtimeHosts(args: Row | null) {
  const asked = (args?.machines as Row[] | undefined) ?? [];
  return [
    { id: "local", label: "This computer", sshHost: "", local: true, reachable: true, detail: "", connections },
    ...asked.map((machine) => ({ id: machine.id, label: machine.label, sshHost: machine.sshHost, local: false, reachable: true, detail: "", connections })),
  ];
}

const everydayVault = {
  localEntries: [{ entryId: "vault.1", source: "local", friendlyLabel: "Work OpenAI", providerLabel: "OpenAI", credentialKind: "api_key", localSecretState: "stored", deviceAvailability: "this_device" }],
  remoteMetadata: [],
};

function core(snapshot: Row, vaultAnswer: Row = vault) {
  return (command: string, args: Row | null): IpcAnswer => {
    const shell = signedInShellAnswer(command, () => snapshot);
    if (shell) return shell;
    switch (command) {
      case "read_memory_node_graph":
        return { value: { nodes: [], edges: [], counts: {}, latestInjectionTrace: null } };
      case "query_memory_records":
        return { value: { nodes: [], total: 0, offset: 0, nextOffset: null, classCounts: {}, profileFactCount: 0, sections: [] } };
      case "read_quarn_runtime_snapshot":
        return { value: { identity: { id: "quarn" }, provider: { configured: true, assistantAvailable: true, status: "legacy_verified", provider: "OpenAI" } } };
      case "read_native_lanes_snapshot":
        return { value: { node: { executionReady: true }, overwatch: { executionReady: true } } };
      case "read_api_vault":
        return { value: vaultAnswer };
      case "pellion_runtime_hosts":
        return { value: runtimeHosts(args) };
      case "scan_local_network":
        return { value: { scanId: args?.scanId, localAddress: "192.168.178.20", subnet: "192.168.178.0/24", status: "complete", scannedHosts: 253, totalHosts: 253, candidates: networkCandidates, proof: "mode=local /24 TCP discovery", timestamp: "2026-12-16T10:00:00Z" } };
      case "discover_machine_dashboards":
        return { value: { state: snapshot, discovery: { machineId: args?.machineId, machineName: longName, status: "1 systems, 2 dashboards found", systems: [], dashboards: dashboardCandidates, proof: "", timestamp: "2026-12-16T10:00:00Z" } } };
      case "list_quarn_models":
      case "pellion_native_runtime_options":
      case "pellion_usage":
      case "pellion_list_sessions":
        return { value: [] };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

interface Screen {
  key: NavigationKey;
  // The boxes that hold a record each, and the panels they sit in.
  cards: string[];
  // What makes the screen show every card it can: a search, a scan.
  fill?(page: Page): Promise<void>;
  shown(page: Page): Promise<unknown>;
}

const screens: Screen[] = [
  { key: "Receipts", cards: [".receipt-block", ".panel"], shown: (page) => expect.poll(() => page.locator(".receipt-block").count()).toBe(receipts.length) },
  { key: "Activity", cards: [".activity-list > li", ".panel"], shown: (page) => expect.poll(() => page.locator(".activity-list > li").count()).toBe(receipts.length + machines.length + agents.length + 1) },
  { key: "Home", cards: [".home-status li", ".panel"], shown: (page) => expect.poll(() => page.locator(".home-status li").count()).toBe(2) },
  {
    key: "Dashboards",
    cards: [".dashboard-row", ".candidate-row", ".panel"],
    fill: async (page) => {
      await page.locator(".dashboards-find").getByRole("button", { name: "Search" }).click();
    },
    shown: (page) => expect.poll(() => page.locator(".candidate-row").count()).toBe(dashboardCandidates.length),
  },
  {
    key: "Stack",
    cards: [".systems-tile", ".systems-record", ".systems-candidate", ".panel"],
    fill: async (page) => {
      await page.getByRole("button", { name: "Scan Network" }).click();
    },
    shown: async (page) => {
      await expect.poll(() => page.locator(".systems-candidate").count()).toBe(networkCandidates.length);
      await expect.poll(() => page.locator(".systems-tile").count()).toBe(machines.length);
    },
  },
  { key: "Agents", cards: [".runtimes-card", ".runtimes-agent", ".runtimes-connection", ".panel"], shown: (page) => expect.poll(() => page.locator(".runtimes-card").count()).toBe(4) },
];

// The page has settled once its fonts are in and the boxes of its cards keep their place and size
// over several frames in a row.
async function settled(page: Page, shell: FakeShell, cards: string[]) {
  await pageQuiet(page, shell);
  await expect
    .poll(() =>
      page.evaluate(async (selectors) => {
        await document.fonts.ready;
        const shape = () =>
          JSON.stringify(
            Array.from(document.querySelectorAll(selectors.map((selector) => `main ${selector}`).join(","))).map((element) => {
              const { x, y, width, height } = element.getBoundingClientRect();
              return [x, y, width, height];
            }),
          );
        const first = shape();
        for (let frame = 0; frame < 5; frame += 1) {
          await new Promise((done) => requestAnimationFrame(done));
          if (shape() !== first) return false;
        }
        return true;
      }, cards),
    )
    .toBe(true);
}

// Every element and every run of text inside a card lies inside the card's box, and no two cards of
// one kind cover each other. What a scrolling or clipping part of the card holds is judged by that part.
function overflows(page: Page, cards: string[]): Promise<string[]> {
  return page.evaluate((selectors) => {
    const slack = 0.5;
    const problems: string[] = [];
    const name = (element: Element) => {
      const label = element.getAttribute("aria-label") ?? (element as HTMLElement).innerText?.trim().split("\n")[0] ?? "";
      return `${element.tagName.toLowerCase()}.${String(element.className).trim().split(/\s+/).join(".")} "${label.slice(0, 48)}"`;
    };
    const clippedWithin = (node: Node, card: Element) => {
      for (let parent = node.parentElement; parent && parent !== card; parent = parent.parentElement) {
        const style = getComputedStyle(parent);
        if (style.overflowX !== "visible" || style.overflowY !== "visible") return true;
        if (parent.tagName === "SELECT") return true;
      }
      return false;
    };
    const boxOf = (node: Node): DOMRect | null => {
      if (node.nodeType === Node.TEXT_NODE) {
        if (!node.textContent?.trim() || !node.parentElement?.checkVisibility()) return null;
        const range = document.createRange();
        range.selectNodeContents(node);
        return range.getBoundingClientRect();
      }
      const element = node as Element;
      if (!element.checkVisibility()) return null;
      const style = getComputedStyle(element);
      if (style.position === "fixed" || style.clipPath !== "none" || style.clip !== "auto") return null;
      return element.getBoundingClientRect();
    };
    for (const selector of selectors) {
      const shown = Array.from(document.querySelectorAll(`main ${selector}`)).filter((card) => card.checkVisibility());
      for (const card of shown) {
        const box = card.getBoundingClientRect();
        if (box.left < -slack || box.right > innerWidth + slack) problems.push(`${name(card)} lies outside the window, from ${Math.round(box.left)} to ${Math.round(box.right)} px`);
        // What lies inside a part already reported is not reported again.
        const reported: Node[] = [];
        const walker = document.createTreeWalker(card, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          if (clippedWithin(node, card) || reported.some((part) => part.contains(node))) continue;
          const inner = boxOf(node);
          if (!inner || (inner.width === 0 && inner.height === 0)) continue;
          const past = {
            left: box.left - inner.left,
            right: inner.right - box.right,
            top: box.top - inner.top,
            bottom: inner.bottom - box.bottom,
          };
          const worst = Object.entries(past).filter(([, by]) => by > slack);
          if (worst.length === 0) continue;
          reported.push(node);
          const what = node.nodeType === Node.TEXT_NODE ? `text "${node.textContent!.trim().slice(0, 48)}"` : name(node as Element);
          problems.push(`${name(card)}: ${what} runs ${worst.map(([side, by]) => `${Math.round(by)} px past its ${side}`).join(", ")}`);
        }
      }
      for (let first = 0; first < shown.length; first += 1) {
        for (let second = first + 1; second < shown.length; second += 1) {
          const a = shown[first].getBoundingClientRect();
          const b = shown[second].getBoundingClientRect();
          const across = Math.min(a.right, b.right) - Math.max(a.left, b.left);
          const down = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
          if (across > slack && down > slack && !shown[first].contains(shown[second]) && !shown[second].contains(shown[first])) {
            problems.push(`${name(shown[first])} and ${name(shown[second])} overlap by ${Math.round(across)} x ${Math.round(down)} px`);
          }
        }
      }
    }
    for (const scroller of document.querySelectorAll<HTMLElement>(".workspace-scroller, main")) {
      if (scroller.scrollWidth > scroller.clientWidth + slack) problems.push(`${name(scroller)} scrolls sideways: ${scroller.scrollWidth} px of content in ${scroller.clientWidth} px`);
    }
    return problems;
  }, cards);
}

// A word (a run of letters short enough to be one, not an id, a path or an address) lies on one line:
// a card or a badge sized below a word's width breaks it in the middle.
function brokenWords(page: Page, cards: string[]): Promise<string[]> {
  return page.evaluate((selectors) => {
    const problems: string[] = [];
    for (const card of document.querySelectorAll(selectors.map((selector) => `main ${selector}`).join(","))) {
      if (!card.checkVisibility()) continue;
      const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent ?? "";
        if (!text.trim() || !node.parentElement?.checkVisibility()) continue;
        for (const run of text.matchAll(/\S+/g)) {
          const word = /^[("“]?(\p{L}[\p{L}'’]{1,23})[)"”.,:;!?…]*$/u.exec(run[0]);
          if (!word) continue;
          const start = run.index! + run[0].indexOf(word[1]);
          const range = document.createRange();
          range.setStart(node, start);
          range.setEnd(node, start + word[1].length);
          const lines = new Set(Array.from(range.getClientRects()).filter((rect) => rect.width > 0).map((rect) => Math.round(rect.top)));
          if (lines.size > 1) problems.push(`"${word[1]}" is broken over ${lines.size} lines in "${text.trim().slice(0, 48)}"`);
        }
      }
    }
    return [...new Set(problems)];
  }, cards);
}

describe("card grids with the longest texts", () => {
  it.each(sizes)("keep every card's text inside it and the cards apart at $width x $height", async (size) => {
    const snapshot = signedInSnapshot({
      machines,
      agents,
      dashboards,
      receipts,
      projects: [{ id: "project-1", name: token("project-"), status: "active", updatedAt: "2026-12-15T17:30:00Z" }],
      thisComputerOs: "Debian GNU/Linux 12 (bookworm)",
      // The longest single word among the providers' names.
      provider: { configured: true, provider: "OpenRouter", method: "api_key", status: "verified", assistantAvailable: true, oauthError: null },
      ombrelSync: { pairedDeviceName: "Ada's Pixel 9 Pro Fold with the cracked corner and the work profile", syncMode: "two_way" },
    });
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, { ipc: core(snapshot), viewport: size, storage: { orvel_last_view: "Home" } });
    // The Overview keeps its still picture: its canvas is judged on the Memory screens.
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto("/");
    await page.getByRole("navigation", { name: "Primary navigation" }).waitFor();
    const problems: string[] = [];
    for (const screen of screens) {
      await page.locator(`[data-nav-key="${screen.key}"]`).click();
      await page.locator(".topbar h1", { hasText: pageTitle(screen.key).title }).waitFor();
      await pageQuiet(page, shell);
      if (screen.fill) await screen.fill(page);
      await screen.shown(page);
      await settled(page, shell, screen.cards);
      for (const problem of await overflows(page, screen.cards)) problems.push(`${pageTitle(screen.key).title}: ${problem}`);
      for (const problem of await brokenWords(page, screen.cards)) problems.push(`${pageTitle(screen.key).title}: ${problem}`);
      await page.screenshot({ path: screenshotPath(`card-grids-${size.width}-${screen.key.toLowerCase()}.jpg`), fullPage: true });
    }
    expect(problems).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("the Systems side column", () => {
  it.each(sizes)("holds the Add machine fields inside their panel with everyday records at $width x $height", async (size) => {
    const snapshot = signedInSnapshot({ thisComputerOs: "Debian GNU/Linux 12 (bookworm)" });
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, { ipc: core(snapshot, everydayVault), viewport: size, storage: { orvel_last_view: "Stack" } });
    await page.goto("/");
    const form = page.getByRole("form", { name: "Add machine" });
    await form.waitFor();
    await settled(page, shell, [".panel"]);
    expect(await overflows(page, [".panel"])).toEqual([]);
    // Inside the panel's padding, where its other fields end.
    const [inner, fields] = await form.evaluate((element) => [
      element.getBoundingClientRect().right - parseFloat(getComputedStyle(element).paddingRight) - parseFloat(getComputedStyle(element).borderRightWidth),
      Array.from(element.querySelectorAll<HTMLElement>("input, select, .password-field")).map((field) => ({ field: field.getAttribute("placeholder") ?? field.className ?? field.tagName, right: field.getBoundingClientRect().right })),
    ] as const);
    expect(fields.filter((field) => field.right > inner + 0.5)).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });
});
