import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { pageTitle, type NavigationKey } from "../../src/shell/frame/navigation";
import { pageSizes, openPage, pageSettled, screenshotPath, signedInShellAnswer, signedInSnapshot, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const sizes = pageSizes;

// A pasted address with no break point in its 170 characters, given as the name of everything a
// user names in the preview workspace.
const longName = `https://example.org/${"averyverylongpathsegment".repeat(7)}`.slice(0, 170);

const workspace = JSON.stringify({
  account: { signedIn: true, accountId: 1, status: "active", email: "preview@example.org", displayName: "Preview Operator", authorityRevision: 1 },
  provider: { configured: true, provider: "OpenAI", method: "api_key", credentialRef: "provider:openai", status: "verified", assistantAvailable: true },
  machines: [{ id: "machine-long", name: longName, status: "configured", role: "Build host", os: "Ubuntu Server", sshHost: "ada@studio", tags: ["ci"] }],
  projects: [{ id: "project-long", name: longName, kind: "doc", status: "active", updatedAt: "2026-12-15T17:30:00Z" }],
  dashboards: [{ id: "dashboard-long", name: longName, url: "http://127.0.0.1:9/", status: "ready" }],
  agents: [{ id: "agent-long", name: longName, status: "ready" }],
});

// Screens that show one of the names above.
const screens: NavigationKey[] = ["Projects", "Stack", "Dashboards", "Agents"];

interface NameLayout {
  shown: number;
  overflow: string[];
  squeezed: string[];
  unreadable: string[];
}

// Reads how the screen lays out every element that shows the long name: its text stays within
// every box around it and never makes the page scroll sideways; wrapped, its lines are not a
// narrow column; a badge, chip, button or one-word label in the same card keeps its text on one
// line; a name cut short carries the whole name in a title.
function readNameLayout(page: Page, name: string): Promise<NameLayout> {
  return page.evaluate((name) => {
    const scroller = document.querySelector<HTMLElement>(".workspace-scroller")!;
    const right = scroller.getBoundingClientRect().left + scroller.clientWidth;
    const result: NameLayout = { shown: 0, overflow: [], squeezed: [], unreadable: [] };
    const describe = (element: Element) => `${element.tagName.toLowerCase()}.${String(element.className).trim().split(/\s+/).join(".")}`;
    if (scroller.scrollWidth > scroller.clientWidth + 1) result.overflow.push(`the page scrolls sideways by ${scroller.scrollWidth - scroller.clientWidth} px`);
    if (document.documentElement.scrollWidth > innerWidth + 1) result.overflow.push(`the window scrolls sideways by ${document.documentElement.scrollWidth - innerWidth} px`);
    const holders = Array.from(document.querySelectorAll<HTMLElement>(".workspace *, [role=dialog] *, [role=alertdialog] *")).filter(
      (element) => !(element instanceof HTMLOptionElement) && !(element instanceof HTMLSelectElement) && Array.from(element.childNodes).some((node) => node.nodeType === Node.TEXT_NODE && node.textContent!.includes(name)) && element.checkVisibility(),
    );
    // The lines its text takes (an icon beside the text is not a line).
    const lines = (element: Element) => {
      const tops = new Set<number>();
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const rect of range.getClientRects()) if (rect.width > 0) tops.add(Math.round(rect.top));
      }
      return tops.size;
    };
    // How far right the text itself reaches, which a box too narrow for it does not tell.
    const textRight = (element: Element) => {
      let reach = element.getBoundingClientRect().right;
      for (const node of element.childNodes) {
        if (node.nodeType !== Node.TEXT_NODE) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const rect of range.getClientRects()) if (rect.width > 0) reach = Math.max(reach, rect.right);
      }
      return reach;
    };
    const titled = (element: Element) => element.closest(`[title="${CSS.escape(name)}"], [title*="${name}"]`) !== null;
    for (const holder of holders) {
      result.shown += 1;
      const reach = textRight(holder);
      // The text shows up to the first box that cuts it (one that scrolls lets the user reach the rest);
      // every box it sits in holds what shows.
      let shown = reach;
      let cutBy: HTMLElement | null = null;
      for (let box: HTMLElement | null = holder; box && box !== scroller; box = box.parentElement) {
        // A box of display: contents draws nothing of its own to hold the text in.
        if (getComputedStyle(box).display === "contents") continue;
        const edge = box.getBoundingClientRect().right;
        const overflow = getComputedStyle(box).overflowX;
        if (shown > edge + 1 && overflow === "visible") {
          result.overflow.push(`${describe(holder)} runs out of ${box === holder ? "its own box" : describe(box)} (to ${Math.round(shown)} past ${Math.round(edge)})`);
          break;
        }
        if (overflow !== "visible" && shown > edge + 1) {
          if (!cutBy && (overflow === "hidden" || overflow === "clip")) cutBy = box;
          shown = edge;
        }
      }
      if (reach > right + 1 && !cutBy && !result.overflow.some((fault) => fault.startsWith(describe(holder)))) result.overflow.push(`${describe(holder)} ends at ${Math.round(reach)} past ${Math.round(right)}`);
      if (cutBy && !titled(holder)) result.unreadable.push(`${describe(holder)} is cut with no title`);
      // A name that wraps keeps lines a reader can take in, not a narrow column.
      const width = holder.getBoundingClientRect().width;
      if (lines(holder) > 2 && width < 160) result.squeezed.push(`${describe(holder)} wraps to ${lines(holder)} lines ${Math.round(width)} px wide`);
      const card = holder.closest("li, article, tr, .panel > div, [class*=card], [class*=row]") ?? holder.parentElement!;
      // A short label of one word ("doc", "Default") squeezed by the name would stand as a column of letters.
      const oneWord = (element: Element) => element instanceof HTMLElement && /^\S{1,24}$/.test(element.innerText.trim()) && Array.from(element.childNodes).some((node) => node.nodeType === Node.TEXT_NODE && node.textContent!.trim());
      const neighbours = Array.from(card.querySelectorAll<HTMLElement>("*")).filter((element) => element instanceof HTMLElement && ( element.matches(".status-badge, [class*=badge]:not([class*=badges]), [class*=chip]:not([class*=chips]), button") || oneWord(element)));
      for (const neighbour of neighbours) {
        if (neighbour.contains(holder) || holder.contains(neighbour) || !neighbour.checkVisibility() || !neighbour.innerText.trim()) continue;
        const nb = neighbour.getBoundingClientRect();
        if (nb.right > right + 1) result.overflow.push(`"${neighbour.innerText.trim()}" beside it ends at ${Math.round(nb.right)}`);
        if (lines(neighbour) > 1) result.squeezed.push(`"${neighbour.innerText.trim()}" beside it wraps to ${lines(neighbour)} lines (${Math.round(nb.width)} px wide)`);
      }
    }
    return result;
  }, name);
}

// Coding's threads and plans come from the core: a stand-in that knows one thread and one plan
// under the long name, and refuses the rest as unknown.
function codingCore(command: string): IpcAnswer {
  const shell = signedInShellAnswer(command);
  if (shell) return shell;
  const now = Date.parse("2026-12-17T10:00:00Z");
  switch (command) {
    case "pellion_list_sessions":
      return { value: [{ id: "s-long", title: longName, projectPath: "/home/ada/orvel", runtime: "claude-code", modelId: "claude-sonnet-5", modelPolicy: "fixed", status: "idle", createdAt: now, updatedAt: now }] };
    case "plans_list":
      return { value: [{ id: "plan-long", title: longName, status: "ready", updatedAt: now, steps: [] }] };
    case "pellion_transcript_page":
      return { value: { events: [], hasEarlier: false, activeContextStartSeq: null } };
    case "pellion_models":
    case "pellion_events":
    case "pellion_list_queued_turns":
    case "list_ombrel_pellion_conversations":
    case "list_quarn_models":
    case "pellion_native_runtime_options":
    case "pellion_usage":
      return { value: [] };
    default:
      return { error: `unknown command ${command}` };
  }
}

// Planning with Pellion: a session and a plan under the long name, the session open.
function planningCore(command: string): IpcAnswer {
  const shell = signedInShellAnswer(command);
  if (shell) return shell;
  if (command === "plans_list")
    return { value: [{ id: "plan-long", title: longName, body: "Steps.", status: "ready", sourceKind: "pellion-chat", sourceId: "s-long", attachments: [], createdAt: 1, updatedAt: 1 }] };
  return { error: `unknown command ${command}` };
}
const planningStore = JSON.stringify({
  version: 1,
  activeSessionId: "s-long",
  sessions: [{ id: "s-long", conversationId: "c-long", title: longName, createdAt: Date.parse("2026-12-17T09:00:00Z"), updatedAt: Date.parse("2026-12-17T10:00:00Z"), pinnedAt: null, messages: [] }],
});

// A seat's name keeps its first 120 characters.
const seatName = longName.slice(0, 120);

// Files & Folvane, Teams and the Vault read from the core: a stand-in that holds one document,
// one team with two seats and one stored key and one agent key under the long name.
function namedCore(command: string): IpcAnswer {
  const shell = signedInShellAnswer(command);
  if (shell) return shell;
  const seat = (agentId: string, roleId: string, title: string) => ({
    agentId,
    name: seatName,
    role: { roleId, title, mission: `${title} mission`, allowedActions: ["inspect context"], requiredProof: ["written plan"] },
    runtimeId: "local:claude-code",
    runtimeLabel: "Claude Code · This computer",
    modelId: "claude-fable-5",
    modelLabel: "Fable 5",
  });
  const idle = (agentId: string) => ({ taskId: `task.${agentId}`, agentId, title: "", state: "idle", assignedAt: null, startedAt: null, finishedAt: null, blockedReason: null });
  switch (command) {
    case "read_artifact_snapshot":
      return {
        value: {
          records: [{
            artifactId: "document.long", ownerAccountRef: "account.12", kind: "document", title: longName, projectId: null, tags: [], documentType: "note",
            blocks: [{ blockId: "b1", kind: "paragraph", text: "Body", checked: false, attributes: {} }],
            provenance: { sourceKind: "user", sourceId: null, sourceMessageIds: [], metadata: {} }, authoringAgentId: null, localPath: null, blobId: null,
            contentHash: "a".repeat(64), revision: 1, tombstone: false, conflictState: "clean", createdAt: "2026-12-01T00:00:00.000Z", updatedAt: "2026-12-01T00:00:00.000Z",
          }],
          conflicts: [], blobs: [], outbox: [],
        },
      };
    case "read_teams_state":
    case "save_teams_state":
      return {
        value: {
          schemaVersion: 1, activeTeamId: "team.long", intake: null, outcomeLedger: { schemaVersion: 1, entries: [] }, dispatchAuthorities: [], dispatchAcknowledgments: [],
          teams: [{
            teamId: "team.long", name: seatName, packId: "dual-runtime-build", orchestrator: { identityId: "pellion", runtimeId: "local:claude-code", modelId: "claude-fable-5" },
            agents: [seat("agent.a", "planner", "Planner"), seat("agent.b", "builder", "Builder")], delegations: [idle("agent.a"), idle("agent.b")], snapshots: [],
            execution: { connected: false, detail: "Choose a ready seat and run one bounded task." }, proposal: null, synthesis: null, rooms: [],
            createdAt: "2026-12-16T08:00:00.000Z", updatedAt: "2026-12-16T08:00:00.000Z",
          }],
        },
      };
    case "pellion_runtime_hosts":
      return {
        value: [{
          id: "local", label: "This computer", sshHost: "", local: true, reachable: true, detail: "",
          connections: [{ runtime: "claude-code", label: "Claude Code", state: "ready", installed: true, authenticated: true, executionAvailable: true, ready: true, detail: "Claude Code is signed in.", connectLabel: "Connect Claude Code", terminalCommand: "claude login", verifyCommand: "claude --version" }],
        }],
      };
    case "pellion_models":
      return { value: [{ id: "claude-fable-5", label: "Fable 5", runtime: "claude-code" }] };
    case "read_api_vault_lock_state":
    case "unlock_api_vault":
      return { value: { unlocked: true } };
    case "read_api_vault":
      return {
        value: {
          accountRef: "account.12",
          localEntries: [{
            entryId: "vault.entry.long", revision: 1, providerId: "openai", providerLabel: "OpenAI", friendlyLabel: longName, credentialKind: "api_key", status: "active", isDefault: true, priority: 10,
            syncPolicy: "local-device-only", deviceAvailability: "local", quotaState: "available", healthState: "verified", capabilities: ["chat.completions"], source: "local",
          }],
          remoteMetadata: [{ deviceId: "device.phone.7", entryId: "vault.entry.remote", friendlyLabel: longName, providerLabel: "Deepgram", syncPolicy: "shared-metadata", status: "active", healthState: "verified", source: "remote-metadata" }],
          legacyCandidates: [], receipts: [], cleanupPendingCount: 0,
        },
      };
    case "regenerate_node_agent_key":
      return { value: { revealedKey: "orvel_ak_7f3c9e1b2a4d" } };
    case "list_node_agent_keys":
      return { value: { accountRef: "account.12", keys: [{ keyId: "node-key.long", agentId: "hermes-studio", label: longName, state: "active", scopes: ["node:read"], lastUsedAt: null, revision: 1 }], receipts: [] } };
    case "pellion_list_sessions":
    case "pellion_usage":
    case "list_quarn_models":
    case "pellion_native_runtime_options":
      return { value: [] };
    default:
      return { error: `unknown command ${command}` };
  }
}

// Teams with both seats on a saved machine under the long name: its runtime label and the seat's
// authority button carry the machine's name.
const machineSnapshot = () => signedInSnapshot({ machines: [{ id: "machine-long", name: longName, status: "configured", role: "Build host", os: "Ubuntu Server", sshHost: "ada@studio", tags: [] }] });
function remoteTeamsCore(command: string, args: Record<string, unknown> | null): IpcAnswer {
  const shell = signedInShellAnswer(command, machineSnapshot, args);
  if (shell) return shell;
  if (command === "pellion_runtime_hosts") {
    const asked = Array.isArray(args?.machines) ? (args.machines as { id: string }[]) : [];
    return {
      value: asked.map((machine) => ({
        id: machine.id, label: longName, sshHost: "ada@studio", local: false, reachable: true, detail: "",
        connections: [{ runtime: "claude-code", label: "Claude Code", state: "ready", installed: true, authenticated: true, executionAvailable: true, ready: true, detail: "Claude Code is signed in." }],
      })),
    };
  }
  const answer = namedCore(command);
  if ((command === "read_teams_state" || command === "save_teams_state") && "value" in answer) {
    const state = structuredClone(answer.value) as { teams: { agents: Record<string, unknown>[] }[] };
    for (const agent of state.teams[0].agents) Object.assign(agent, { name: agent.agentId === "agent.a" ? "Scout" : "Forge", runtimeId: "machine-long:claude-code", runtimeLabel: `Claude Code · ${longName}` });
    void args;
    return { value: state };
  }
  return answer;
}

// What each screen does before it shows every place the name appears, and the part its
// screenshot scrolls to.
const namedScreens: { key: NavigationKey; name: string; ready(page: Page): Promise<void>; shown?: string }[] = [
  {
    key: "Files",
    name: longName,
    async ready(page) {
      await page.locator(".files-item").first().click();
      await page.getByRole("button", { name: "Document details" }).click();
      await page.locator(".files-details").waitFor();
    },
  },
  { key: "Teams", name: seatName, ready: (page) => page.locator(".teams-seat").first().waitFor(), shown: ".teams-roster" },
  {
    key: "Vault",
    name: longName,
    // A new agent key names its label in the notice and beside the key shown once.
    async ready(page) {
      await page.locator(".vault-card").first().waitFor();
      await pageSettled(page);
      await page.screenshot({ path: screenshotPath(`long-names-${page.viewportSize()!.width}-vault-cards.jpg`) });
      await page.getByRole("button", { name: "Regenerate" }).click();
      await page.locator(".vault-notice").waitFor();
      await page.getByRole("alertdialog", { name: `${longName} Agent Key` }).waitFor();
    },
  },
];

describe("a long name a user gave", () => {
  it.each(sizes)("is cut in Coding's thread and plan lists and its header, and readable whole, at $width x $height", async (size) => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { viewport: size, ipc: codingCore, storage: { orvel_last_view: "Coding" } });
    await page.goto("/");
    await page.locator(".coding-card-title").waitFor();
    await page.locator(".coding-plan").waitFor();
    await pageSettled(page);
    const layout = await readNameLayout(page, longName);
    expect(layout.shown).toBeGreaterThanOrEqual(3);
    expect([...layout.overflow, ...layout.squeezed, ...layout.unreadable]).toEqual([]);
    await page.screenshot({ path: screenshotPath(`long-names-${size.width}-coding.jpg`) });
    expect(errors).toEqual([]);
    await context.close();
  });


  it.each(sizes)("is cut in Pellion's session and plan lists, wraps in the open session's heading, and is readable whole, at $width x $height", async (size) => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, {
      viewport: size,
      ipc: planningCore,
      storage: { orvel_last_view: "Pellion", "orvel.pellion.chat.v1:account.12": planningStore },
    });
    await page.goto("/");
    await page.locator(".pellion-session-title strong").waitFor();
    await page.locator(".pellion-plan strong").waitFor();
    await pageSettled(page);
    await page.screenshot({ path: screenshotPath(`long-names-${size.width}-pellion.jpg`) });
    // A session keeps the first 72 characters of its name; a plan keeps it whole.
    const layout = await readNameLayout(page, longName.slice(0, 72));
    expect(layout.shown).toBeGreaterThanOrEqual(3);
    expect([...layout.overflow, ...layout.squeezed, ...layout.unreadable]).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it.each(sizes)("wraps or is cut readably within its card on every screen that shows it, at $width x $height", async (size) => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { viewport: size, storage: { orvel_os_mock_state: workspace, orvel_last_view: "Home" } });
    await page.goto("/");
    await page.getByRole("navigation", { name: "Primary navigation" }).waitFor();
    const faults: string[] = [];
    for (const key of screens) {
      await page.locator(`[data-nav-key="${key}"]`).click();
      await page.locator(".topbar h1", { hasText: pageTitle(key).title }).waitFor();
      await pageSettled(page);
      const layout = await readNameLayout(page, longName);
      const where = `${pageTitle(key).title}`;
      if (layout.shown === 0) faults.push(`${where}: the name is not shown`);
      for (const fault of [...layout.overflow, ...layout.squeezed, ...layout.unreadable]) faults.push(`${where}: ${fault}`);
      await page.screenshot({ path: screenshotPath(`long-names-${size.width}-${key.toLowerCase()}.jpg`) });
    }
    expect(faults).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it.each(sizes)("of a machine stays within Teams' seats, authority buttons and delegation board, at $width x $height", async (size) => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { viewport: size, ipc: remoteTeamsCore, storage: { orvel_last_view: "Teams" } });
    await page.goto("/");
    await page.locator(".teams-authority-button").first().waitFor();
    await expect.poll(() => page.locator(".teams-authority-button").first().textContent()).toBe(`Remote authority · ${longName}`);
    await pageSettled(page);
    const layout = await readNameLayout(page, longName);
    expect(layout.shown).toBeGreaterThanOrEqual(4);
    // Every column of the board is on the screen, not pushed past it.
    const columns = await page.locator(".teams-table th").evaluateAll((cells) => {
      const scroller = document.querySelector(".workspace-scroller")!.getBoundingClientRect();
      return cells.filter((cell) => { const box = cell.getBoundingClientRect(); return box.right > scroller.right + 1 || box.width < 24; }).map((cell) => cell.textContent);
    });
    expect([...layout.overflow, ...layout.squeezed, ...layout.unreadable, ...columns]).toEqual([]);
    await page.locator(".teams-delegations").scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshotPath(`long-names-${size.width}-teams-machine.jpg`) });
    expect(errors).toEqual([]);
    await context.close();
  });

  it.each(sizes)("stays within its card in Files & Folvane, Teams' seats and the Vault's labels, at $width x $height", async (size) => {
    const { context, page, errors } = await openPage(suite.browser, suite.server.origin, { viewport: size, ipc: namedCore, storage: { orvel_last_view: "Home" } });
    await page.goto("/");
    await page.getByRole("navigation", { name: "Primary navigation" }).waitFor();
    const faults: string[] = [];
    for (const screen of namedScreens) {
      await page.locator(`[data-nav-key="${screen.key}"]`).click();
      await page.locator(".topbar h1", { hasText: pageTitle(screen.key).title }).waitFor();
      await screen.ready(page);
      await pageSettled(page);
      const layout = await readNameLayout(page, screen.name);
      const where = pageTitle(screen.key).title;
      if (layout.shown === 0) faults.push(`${where}: the name is not shown`);
      for (const fault of [...layout.overflow, ...layout.squeezed, ...layout.unreadable]) faults.push(`${where}: ${fault}`);
      if (screen.shown) await page.locator(screen.shown).scrollIntoViewIfNeeded();
      await page.screenshot({ path: screenshotPath(`long-names-${size.width}-${screen.key.toLowerCase()}.jpg`) });
    }
    expect(faults).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });
});
