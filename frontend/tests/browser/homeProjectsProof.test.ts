import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, pageQuiet, screenshotPath, signedInShellAnswer, signedInSnapshot, type IpcAnswer } from "./harness";
import { staticPageSuite } from "./suite";

const suite = staticPageSuite();

const themes = [
  ["orvel-dark", {}],
  ["orvel-light", { orvel_theme: "orvel-light" }],
] as const;

type Handler = (args: Record<string, unknown> | null) => IpcAnswer | Promise<IpcAnswer>;
type Snapshot = ReturnType<typeof signedInSnapshot>;

// A one-pixel PNG the fake core hands out as a project logo.
const logoAddress = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

function core(state: { snapshot: Snapshot }, overrides: Record<string, Handler> = {}) {
  return (command: string, args: Record<string, unknown> | null): IpcAnswer | Promise<IpcAnswer> => {
    if (overrides[command]) return overrides[command](args);
    const shell = signedInShellAnswer(command, () => state.snapshot);
    if (shell) return shell;
    switch (command) {
      case "read_continuity_avatar_asset":
        return args?.reference === "asset:logo-good" ? { value: logoAddress } : { error: "avatar asset not found" };
      case "read_memory_node_graph":
        return { value: { nodes: [], edges: [], counts: {}, latestInjectionTrace: null } };
      case "query_memory_records":
        return { value: { nodes: [], total: 0, offset: 0, nextOffset: null, classCounts: {}, profileFactCount: 0, sections: [] } };
      // Quarn and both lanes run on the connected provider.
      case "read_quarn_runtime_snapshot":
        return { value: { identity: { id: "quarn" }, provider: { configured: true, assistantAvailable: true, status: "legacy_verified", provider: "OpenAI" } } };
      case "read_native_lanes_snapshot":
        return { value: { node: { executionReady: true }, overwatch: { executionReady: true } } };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

async function open(view: string, ipc: ReturnType<typeof core>, storage: Record<string, string> = {}, reducedMotion = false) {
  const opened = await openPage(suite.browser, suite.server.origin, { ipc, storage: { orvel_last_view: view, ...storage }, reducedMotion: reducedMotion ? "reduce" : "no-preference" });
  // Reduced motion also puts the page's timers and idle callbacks on Playwright's clock, which the test moves on.
  if (reducedMotion) await opened.page.clock.install();
  const requested: string[] = [];
  opened.page.on("request", (request) => requested.push(new URL(request.url()).pathname));
  await opened.page.goto("/");
  return { ...opened, requested };
}

const workspaceText = (page: Page) => page.locator("main.workspace").innerText();
const nebulaChunk = (paths: string[]) => paths.some((path) => /\/NebulaCanvas-[^/]+\.js$/.test(path));

describe("Overview", () => {
  it("greets the operator, shows the live status and quick actions, and draws the canvas only when motion is welcome", async () => {
    for (const [theme, storage] of themes) {
      const state = { snapshot: signedInSnapshot({ ombrelSync: { pairedDeviceName: "Pixel 9", syncMode: "two_way" } }) };
      const { page, shell, context, errors } = await open("Home", core(state), storage, true);
      await expect.poll(() => workspaceText(page)).toContain("ORVEL Core ready · OpenAI");
      const text = await workspaceText(page);
      expect(text).toMatch(/Good (morning|afternoon|evening), Ada/);
      for (const shown of ["Your desktop command room for everything Ombrel touches.", "Ombrel Pixel 9", "ORVEL Core ready · OpenAI", "Open Node", "Sync Ombrel"]) expect(text).toContain(shown);
      await page.screenshot({ path: screenshotPath(`home-reduced-motion-${theme}.jpg`), animations: "disabled" });
      // Past the idle load that would otherwise have run, and its request.
      await page.clock.runFor(2500);
      await pageQuiet(page, shell);
      // The canvas's module is loaded ahead with every screen's (Memory draws it), but Home draws none.
      expect(await page.locator(".home-nebula").getAttribute("data-home-picture")).toBe("static");
      expect(await page.locator(".home-nebula canvas").count()).toBe(0);
      await page.getByRole("button", { name: "Open Node" }).click();
      await expect.poll(() => page.locator(".topbar h1").innerText()).toBe("Memory");
      expect(errors).toEqual([]);
      await context.close();
    }

    // No provider anywhere: Quarn and the lanes have none either, or the page would settle on
    // what those would run on once it has read them.
    const state = { snapshot: signedInSnapshot({ provider: { assistantAvailable: false } }) };
    const { page, context, requested, shell } = await open(
      "Home",
      core(state, {
        read_quarn_runtime_snapshot: () => ({ value: { identity: { id: "quarn" }, provider: { configured: false, assistantAvailable: false, status: "unconfigured", provider: "" } } }),
        read_native_lanes_snapshot: () => ({ value: { node: { executionReady: false }, overwatch: { executionReady: false } } }),
      }),
    );
    await expect.poll(() => workspaceText(page)).toContain("ORVEL Core provider required");
    await pageQuiet(page, shell);
    expect(await workspaceText(page)).toContain("ORVEL Core provider required");
    expect(await workspaceText(page)).toContain("Ombrel Ready to pair");
    await expect.poll(() => nebulaChunk(requested)).toBe(true);
    await context.close();
  });
});

describe("Projects", () => {
  it("saves a project, edits it, and shows the logo or the default icon", async () => {
    for (const [theme, storage] of themes) {
      const state = { snapshot: signedInSnapshot({ projects: [] }) };
      const saved: Record<string, unknown>[] = [];
      const ipc = core(state, {
        save_project: (args) => {
          const input = args?.input as Record<string, unknown>;
          saved.push(input);
          if (!String(input.name ?? "").trim()) return { error: "project name is required" };
          const id = (input.id as string | undefined) ?? `project-${saved.length}`;
          const project = { ...input, id, updatedAt: "2026-12-18T10:00:00Z" };
          state.snapshot = { ...state.snapshot, projects: [...state.snapshot.projects.filter((entry: { id: string }) => entry.id !== id), project] as Snapshot["projects"] };
          return { value: state.snapshot };
        },
      });
      const { page, context, errors } = await open("Projects", ipc, storage);
      await expect.poll(() => workspaceText(page)).toContain("No projects tracked");
      expect(await workspaceText(page)).toContain("Add repositories, websites, apps, and workspaces here.");
      await page.screenshot({ path: screenshotPath(`projects-empty-${theme}.jpg`), animations: "disabled" });

      await page.getByText("Add project").click();
      await page.getByLabel("Name").fill("Orbit site");
      await page.getByLabel("Source Host").fill("studio");
      await page.getByLabel("Overall goal").fill("Ship the public site.");
      expect(await page.locator(".field-counter").innerText()).toBe("21/1000 · syncs as project summary");
      await page.getByLabel("Logo asset ref").fill("  asset:logo-missing ");
      await page.getByRole("button", { name: "Save Project" }).click();
      await expect.poll(() => workspaceText(page)).toContain("Project saved: Orbit site.");
      expect(saved[0]).toEqual({ name: "Orbit site", kind: "Product", sourceHost: "studio", sourcePath: "", remotePath: "", url: "", goalMd: "Ship the public site.", logoRef: "  asset:logo-missing ", status: "registered" });
      const row = page.locator('[data-project-id="project-1"]');
      await expect.poll(() => row.innerText()).toContain("Ship the public site.");
      for (const shown of ["studio", "source path unset", "remote path unset", "Registered"]) expect(await row.innerText()).toContain(shown);
      // The missing logo falls back to the default icon; the form is empty again.
      await expect.poll(() => row.locator(".project-logo").getAttribute("data-logo")).toBe("default");
      expect(await page.getByLabel("Name").inputValue()).toBe("");

      await row.getByRole("button", { name: "Edit Orbit site" }).click();
      expect(await page.getByLabel("Name").inputValue()).toBe("Orbit site");
      await page.getByLabel("Logo asset ref").fill("asset:logo-good");
      await page.getByLabel("Status").fill("active");
      await page.getByRole("button", { name: "Save Project Changes" }).click();
      await expect.poll(() => row.locator(".project-logo").getAttribute("data-logo")).toBe("asset");
      expect(saved[1]).toMatchObject({ id: "project-1", logoRef: "asset:logo-good", status: "active" });
      expect(state.snapshot.projects).toHaveLength(1);
      await page.screenshot({ path: screenshotPath(`projects-list-${theme}.jpg`), animations: "disabled", fullPage: true });

      // A refusal shows the core's error and keeps the form.
      await page.getByText("Add project").click();
      await page.getByLabel("Name").fill("   ");
      await page.getByLabel("Kind").fill("Website");
      await page.getByRole("button", { name: "Save Project" }).click();
      await expect.poll(() => workspaceText(page)).toContain("project name is required");
      expect(await page.getByLabel("Kind").inputValue()).toBe("Website");
      expect(errors).toEqual([]);
      await context.close();
    }
  });
});

const sixLines = ["hostname=studio", "os=Debian 12", "kernel=6.1", "uptime=3 days", "load=0.42", "disk=61%"].join("\n");

describe("Proof and Timeline", () => {
  it("shows four proof rows in a receipt and all six in its drawer", async () => {
    for (const [theme, storage] of themes) {
      const state = {
        snapshot: signedInSnapshot({
          receipts: [
            { id: "r1", action: "machine_status_check", result: "online", timestamp: "2026-12-16T09:30:00Z", target: "Studio workstation", proof: sixLines, receiptKind: "status_check" },
            { id: "r2", action: "verify_provider", result: "verified", timestamp: "", target: "provider", proof: "signed by the provider" },
            { id: "r3", action: "save_machine", result: "saved", timestamp: "2026-12-16T08:00:00Z", target: "Laptop", proof: "" },
          ],
        }),
      };
      const { page, context, errors } = await open("Receipts", core(state), storage);
      const block = page.getByRole("article", { name: "Machine status check" });
      await expect.poll(() => block.innerText()).toContain("Hostname");
      expect(await block.locator(".receipt-rows > div").count()).toBe(4);
      expect(await block.innerText()).not.toContain("Load");
      expect(await page.getByRole("article", { name: "Verify provider" }).innerText()).toContain("Time unavailable");
      expect(await page.getByRole("article", { name: "Save machine" }).innerText()).toContain("No additional proof details were recorded.");
      await page.screenshot({ path: screenshotPath(`proof-receipts-${theme}.jpg`), animations: "disabled", fullPage: true });

      await block.getByRole("button", { name: "Open in drawer" }).click();
      const drawer = page.getByRole("dialog", { name: "Machine status check" });
      await expect.poll(() => drawer.innerText()).toContain("Action proof");
      const rows = await drawer.locator("dt").allInnerTexts();
      expect(rows).toEqual(["Target", "Captured", "Kind", "Hostname", "Os", "Kernel", "Uptime", "Load", "Disk"]);
      expect(await drawer.innerText()).toContain("Status check");
      await page.screenshot({ path: screenshotPath(`proof-drawer-${theme}.jpg`), animations: "disabled" });
      await page.getByTestId("detail-drawer-backdrop").click({ position: { x: 20, y: 20 } });
      await expect.poll(() => page.getByRole("dialog").count()).toBe(0);

      await page.getByRole("article", { name: "Verify provider" }).getByRole("button", { name: "Open in drawer" }).click();
      await expect.poll(() => page.getByRole("dialog").innerText()).toContain("signed by the provider");
      expect(await page.getByRole("dialog").innerText()).toContain("Proof");
      await page.getByRole("button", { name: "Close details" }).click();
      await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("reaches the last of fifty receipts by keyboard and draws it once it comes into view", async () => {
    const receipts = Array.from({ length: 50 }, (_, at) => ({ id: `r${at}`, action: at === 49 ? "verify_provider" : "save_machine", result: "saved", timestamp: "2026-12-16T08:00:00Z", target: `Machine ${at}`, proof: sixLines }));
    const { page, context, errors } = await open("Receipts", core({ snapshot: signedInSnapshot({ receipts }) }), {}, true);
    const openers = page.locator(".receipt-open");
    await expect.poll(() => openers.count()).toBe(50);
    await openers.first().focus();
    for (let at = 1; at < 50; at += 1) await page.keyboard.press("Tab");
    const last = page.getByRole("article", { name: "Verify provider" });
    expect(await last.evaluate((element) => element.contains(document.activeElement))).toBe(true);
    // In view (the receipts above it, drawn as they come near, can still settle their heights) and drawn.
    await expect
      .poll(() => last.evaluate((element) => {
        const box = element.getBoundingClientRect();
        return box.top < innerHeight && box.bottom > 0 && element.querySelectorAll(".receipt-rows > div").length;
      }))
      .toBe(4);
    expect(await last.innerText()).toContain("Machine 49");
    await page.keyboard.press("Enter");
    const drawer = page.getByRole("dialog", { name: "Verify provider" });
    await expect.poll(() => drawer.count()).toBe(1);
    // The keys stay in the open drawer, and Escape gives the focus back to the receipt that opened it.
    const inDrawer = () => drawer.evaluate((element) => element.contains(document.activeElement));
    expect(await inDrawer()).toBe(true);
    for (const key of ["Tab", "Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      expect(await inDrawer(), `after ${key}`).toBe(true);
    }
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    expect(await openers.last().evaluate((element) => element === document.activeElement)).toBe(true);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("lists the newest twenty records on the Timeline and says when there are none", async () => {
    for (const [theme, storage] of themes) {
      const at = (hour: number) => new Date(Date.UTC(2026, 11, 1, hour)).toISOString();
      const receipts = Array.from({ length: 22 }, (_, index) => ({ id: `r${index}`, action: `check_${index}`, result: "ok", timestamp: at(index), target: "t", proof: "" }));
      const state = {
        snapshot: signedInSnapshot({
          receipts,
          machines: [{ id: "m1", name: "Studio", status: "online", updatedAt: at(40) }],
          agents: [{ id: "a1", name: "Quarn", status: "ready", updatedAt: at(1) }],
          projects: [{ id: "p1", name: "Site", status: "active", updatedAt: "not a time" }],
        }),
      };
      const { page, context } = await open("Activity", core(state), storage);
      await expect.poll(() => page.locator(".activity-list li").count()).toBe(20);
      const ids = await page.locator(".activity-list li").evaluateAll((items) => items.map((item) => item.getAttribute("data-activity-id")));
      expect(ids.slice(0, 3)).toEqual(["machine:m1", "receipt:r21", "receipt:r20"]);
      expect(ids).not.toContain("project:p1");
      expect(await page.locator(".activity-list li").first().innerText()).toContain("System");
      await page.screenshot({ path: screenshotPath(`timeline-list-${theme}.jpg`), animations: "disabled", fullPage: true });
      await context.close();

      const empty = await open("Activity", core({ snapshot: signedInSnapshot({ machines: [], agents: [], projects: [], receipts: [] }) }), storage);
      await expect.poll(() => workspaceText(empty.page)).toContain("No activity yet");
      expect(await workspaceText(empty.page)).toContain("Saved records and receipts appear here.");
      await empty.page.screenshot({ path: screenshotPath(`timeline-empty-${theme}.jpg`), animations: "disabled" });
      await empty.context.close();

      const noProof = await open("Receipts", core({ snapshot: signedInSnapshot({ receipts: [] }) }), storage);
      await expect.poll(() => workspaceText(noProof.page)).toContain("No proof receipts yet");
      await noProof.page.screenshot({ path: screenshotPath(`proof-empty-${theme}.jpg`), animations: "disabled" });
      await noProof.context.close();
    }
  });
});

function identityDocuments(quarnRevision = 3) {
  return {
    quarn: { markdown: "# Quarn\nWarm and brief.", revision: quarnRevision, updatedAt: "2026-12-10T09:00:00Z" },
    user: {
      markdown: "# User\n- preferred_name: Ada\n- timezone: Europe/London",
      facts: [
        { key: "preferred_name", value: "Ada", source: "onboarding", confidence: 0.954, revision: 2 },
        { key: "timezone", value: "Europe/London", source: "phone", confidence: 0.5, revision: 1 },
      ],
    },
  };
}

describe("Identity documents", () => {
  it("loads, saves Quarn.md, keeps the draft when the revision is stale, adds and saves facts and exports User.md", async () => {
    for (const [theme, storage] of themes) {
      let releaseRead: () => void = () => undefined;
      const held = new Promise<void>((done) => (releaseRead = done));
      let docs = identityDocuments();
      const state = { snapshot: signedInSnapshot() };
      const ipc = core(state, {
        read_identity_documents: async () => (await held, { value: docs }),
        write_quarn_document: (args) => {
          const mutation = args?.mutation as { markdown: string; expectedRevision: number };
          if (mutation.expectedRevision !== docs.quarn.revision) return { error: "stale_revision: Quarn.md changed since it was read" };
          docs = { ...docs, quarn: { markdown: mutation.markdown, revision: docs.quarn.revision + 1, updatedAt: "2026-12-18T10:00:00Z" } };
          return { value: docs.quarn };
        },
        write_user_profile_fact: (args) => {
          const mutation = args?.mutation as { key: string; value: string; expectedRevision: number };
          const current = docs.user.facts.find((fact) => fact.key === mutation.key);
          if ((current?.revision ?? 0) !== mutation.expectedRevision) return { error: "stale_revision: fact changed" };
          const facts = current
            ? docs.user.facts.map((fact) => (fact.key === mutation.key ? { ...fact, value: mutation.value, revision: fact.revision + 1 } : fact))
            : [...docs.user.facts, { key: mutation.key, value: mutation.value, source: "desktop", confidence: 1, revision: 1 }];
          docs = { ...docs, user: { markdown: `# User\n${facts.map((fact) => `- ${fact.key}: ${fact.value}`).join("\n")}`, facts } };
          return { value: docs.user };
        },
      });
      const { page, context, shell, errors } = await open("Memory", ipc, storage);
      await expect.poll(() => workspaceText(page)).toContain("Loading Quarn.md and the governed User.md projection…");
      await page.screenshot({ path: screenshotPath(`identity-loading-${theme}.jpg`), animations: "disabled" });
      releaseRead();
      const quarnCard = page.getByRole("article", { name: "Quarn.md" });
      await expect.poll(() => quarnCard.innerText()).toContain("Revision 3 ·");
      expect(await page.getByLabel("Persona document").inputValue()).toBe("# Quarn\nWarm and brief.");
      const userCard = page.getByRole("article", { name: "User.md" });
      expect(await userCard.innerText()).toContain("preferred_name · onboarding · 95%");
      expect(await userCard.innerText()).toContain("timezone · phone · 50%");
      expect(await page.getByRole("button", { name: "Add fact" }).isDisabled()).toBe(true);
      await page.screenshot({ path: screenshotPath(`identity-documents-${theme}.jpg`), animations: "disabled" });

      await page.getByLabel("Persona document").fill("# Quarn\nWarm, brief and exact.");
      await page.getByRole("button", { name: "Save Quarn.md" }).click();
      await expect.poll(() => workspaceText(page)).toContain("Quarn.md saved at revision 4.");
      expect(await quarnCard.innerText()).toContain("Revision 4 ·");

      // Another writer moves the revision on: the save is refused and the draft stays.
      docs = { ...docs, quarn: { ...docs.quarn, revision: 9 } };
      await page.getByLabel("Persona document").fill("# Quarn\nMy newer draft.");
      await page.getByRole("button", { name: "Save Quarn.md" }).click();
      await expect.poll(() => workspaceText(page)).toContain("stale_revision: Quarn.md changed since it was read");
      expect(await page.getByLabel("Persona document").inputValue()).toBe("# Quarn\nMy newer draft.");

      await page.getByLabel("timezone · phone · 50%").fill("Europe/Paris");
      await page.locator(".identity-fact").nth(1).getByRole("button", { name: "Save fact" }).click();
      await expect.poll(() => workspaceText(page)).toContain("User.md fact saved: timezone.");
      expect(await userCard.locator(".identity-rendered").innerText()).toContain("timezone: Europe/Paris");

      await page.getByLabel("New fact key").fill("editor");
      await page.getByLabel("New fact value").fill("vim");
      await page.getByRole("button", { name: "Add fact" }).click();
      await expect.poll(() => workspaceText(page)).toContain("User.md fact saved: editor.");
      expect(await page.getByLabel("New fact key").inputValue()).toBe("");
      const factWrites = shell.calls.filter((call) => call.command === "write_user_profile_fact").map((call) => call.args?.mutation);
      expect(factWrites).toEqual([
        { key: "timezone", value: "Europe/Paris", expectedRevision: 1 },
        { key: "editor", value: "vim", expectedRevision: 0 },
      ]);

      const download = page.waitForEvent("download");
      await userCard.getByRole("button", { name: "Export User.md" }).click();
      const file = await download;
      expect(file.suggestedFilename()).toBe("User.md");
      const { readFileSync } = await import("node:fs");
      expect(readFileSync((await file.path())!, "utf8")).toBe(docs.user.markdown);
      await expect.poll(() => workspaceText(page)).toContain("User.md export prepared from the current governed facts.");
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("shows a failed read in the error strip", async () => {
    const { page, context } = await open("Memory", core({ snapshot: signedInSnapshot() }, { read_identity_documents: () => ({ error: "Memory session is locked" }) }));
    await expect.poll(() => page.locator(".error-strip, [role='alert']").first().innerText()).toContain("Memory session is locked");
    await context.close();
  });
});
