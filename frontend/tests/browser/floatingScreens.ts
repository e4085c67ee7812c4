import { expect } from "vitest";
import { navigationGroups, pageTitle, type NavigationKey } from "../../src/shell/frame/navigation";
import { openPage, pageSettled, screenshotPath, signedInShellAnswer, type IpcAnswer, type PageOptions } from "./harness";
import { sweep } from "./floatingSweep";
import type { StaticPageSuite } from "./suite";

// What the files on the floating head and the voice orb share: the sizes, the preview workspace
// and the sweep of every screen. The files run beside one another.

export const sizes = [
  { width: 1440, height: 900 },
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];

// A preview workspace with enough on every screen to scroll: a verified provider, machines,
// projects and a page of receipts. The preview reports no runtimes to the Pellion head, so it
// shows its availability message too, the widest it gets.
const receipts = Array.from({ length: 8 }, (_, index) => ({
  id: `receipt-${index + 1}`,
  action: index % 2 ? "Machine Status Check" : "Verify Provider",
  result: index % 2 ? "online" : "verified",
  timestamp: `2026-12-16T${String(10 + index).padStart(2, "0")}:00:00Z`,
  target: index % 2 ? "Studio workstation" : "provider",
  proof: index % 2 ? "hostname=studio\nos=Debian GNU/Linux 12" : "account_ref=account.1",
}));

export const previewWorkspace = JSON.stringify({
  account: { signedIn: true, accountId: 1, status: "active", email: "preview@example.org", displayName: "Preview Operator", authorityRevision: 1 },
  provider: { configured: true, provider: "OpenAI", method: "api_key", credentialRef: "provider:openai", status: "verified", assistantAvailable: true },
  machines: [
    { id: "machine-studio", name: "Studio workstation", status: "configured", role: "Build host", os: "Ubuntu Server", sshHost: "ada@studio", tags: ["ci"] },
    { id: "machine-laptop", name: "Laptop", status: "local", role: "Desk", os: "Windows 11", tags: [] },
  ],
  projects: [
    { id: "project-1", name: "ORVEL OS desktop", status: "active", updatedAt: "2026-12-15T17:30:00Z" },
    { id: "project-2", name: "Ombrel companion", status: "active", updatedAt: "2026-12-14T10:00:00Z" },
  ],
  receipts,
});

// Controls that have sat under the head or the orb: the sweep must have reached each of them.
export const named: Partial<Record<NavigationKey, string[]>> = {
  Stack: ["Connection", "user@hostname", "Admin Password", "Show password"],
  Memory: ["Add fact", "Zoom in", "Zoom out", "Reset graph camera", "Enter fullscreen"],
  Receipts: ["Open in drawer"],
  Sync: ["View details"],
  Settings: ["Refresh workspace"],
  Pellion: ["Message Pellion", "Send message"],
  Messages: ["Copy", "Message", "Send"],
};

export async function sweepScreens(suite: StaticPageSuite, options: PageOptions & { path: string; keys: NavigationKey[]; shots: string; sizes: typeof sizes }) {
  const offenders: string[] = [];
  const unreached: string[] = [];
  for (const size of options.sizes) {
    const { context, page, shell, errors } = await openPage(suite.browser, suite.server.origin, { ...options, viewport: size });
    await page.goto(options.path);
    await page.getByRole("navigation", { name: "Primary navigation" }).waitFor();
    for (const key of options.keys) {
      await page.locator(`[data-nav-key="${key}"]`).click();
      await page.locator(".topbar h1", { hasText: pageTitle(key).title }).waitFor();
      if (key === "Messages") await page.locator('.conversation-row[data-conversation-id="conversation.fixture.atlas"]').click();
      // The screen is swept once it has settled, and again while a sweep leaves it otherwise than
      // it found it: a part that loads once scrolled into view (the memory nebula) moves what is
      // around it. The controls named for the screen come with its parts loaded when the page is
      // idle: sweep again until they are all reached, or report those that never were.
      let layout = await pageSettled(page, shell);
      let found = await sweep(page);
      let unchanged = false;
      const missing = () => (named[key] ?? []).filter((label) => !found.reached.includes(label));
      const where = `${size.width}x${size.height} ${pageTitle(key).title}`;
      try {
        await expect
          .poll(async () => {
            const after = await pageSettled(page, shell);
            unchanged = after === layout;
            if (unchanged && missing().length === 0) return true;
            layout = after;
            found = await sweep(page);
            return false;
          })
          .toBe(true);
      } catch (error) {
        // Controls never reached are reported below with the screen and size.
        if (!unchanged) throw new Error(`${where}: the screen never stayed as a sweep found it: ${error}`);
      }
      for (const offender of found.offenders) offenders.push(`${where} (${offender.scroller} scrolled to ${offender.scroll}): "${offender.label}" is under ${offender.under}`);
      for (const label of named[key] ?? []) if (!found.reached.includes(label)) unreached.push(`${where}: "${label}"`);
      await page.screenshot({ path: screenshotPath(`${options.shots}-${size.width}-${key.toLowerCase()}.jpg`) });
    }
    expect(errors).toEqual([]);
    await context.close();
  }
  expect(offenders).toEqual([]);
  return unreached;
}

export const railKeys = navigationGroups.flatMap((group) => group.items.map((item) => item.key));

// The shell's answers for the Pellion screen, with runtimes whose choice fills the head's picker.
export function pellionCore(command: string): IpcAnswer {
  const shell = signedInShellAnswer(command);
  if (shell) return shell;
  switch (command) {
    case "list_quarn_models":
      return { value: [{ modelId: "o9-mini", label: "O9 Mini Extended Reasoning", source: "network", isDefault: true, executionReady: true }] };
    case "pellion_native_runtime_options":
      return { value: [{ id: "claude-code", label: "Claude Code", ready: true, availableModelIds: [] }, { id: "provider", label: "OpenAI", ready: true, availableModelIds: [] }] };
    case "pellion_usage":
      return { value: [{ runtime: "claude-code", remainingPercent: 61, windowLabel: "Weekly" }] };
    case "plans_list":
      return { value: [] };
    default:
      return { error: `unknown command ${command}` };
  }
}

export const fourSizes = [{ width: 1920, height: 1080 }, ...sizes, { width: 800, height: 600 }];
