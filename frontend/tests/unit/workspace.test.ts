import { describe, expect, it } from "vitest";
import { accountReference, greetingFor, operatorName, type WorkspaceSnapshot } from "../../src/shell/workspace";
import { isNavigationKey, navigationGroups, pageTitle, standaloneCodingRequest, unreadBadgeText } from "../../src/shell/frame/navigation";
import { capabilityTemplates } from "../../src/skills/capabilityTemplates";

const snapshot = (overrides: Partial<WorkspaceSnapshot>): WorkspaceSnapshot => ({
  rootPath: "/w",
  folders: [],
  account: { signedIn: true, accountId: 4, authorityRevision: 2 },
  provider: {},
  machines: [],
  agents: [],
  projects: [],
  receipts: [],
  ...overrides,
});

describe("shell helpers", () => {
  it("derives the account binding, greeting and operator name", () => {
    expect(accountReference(snapshot({}))).toBe("account.4");
    expect(accountReference(snapshot({ account: { signedIn: true, accountId: 0 } }))).toBeNull();
    expect(accountReference(snapshot({ account: { signedIn: false, accountId: 4 } }))).toBeNull();
    expect([9, 12, 17, 18].map((hour) => greetingFor(new Date(2026, 0, 1, hour)))).toEqual(["Good morning", "Good afternoon", "Good afternoon", "Good evening"]);
    expect(operatorName({ signedIn: true, displayName: "  Ada Lovelace " })).toBe("Ada");
    expect(operatorName({ signedIn: true, email: "grace@example.org" })).toBe("grace");
    expect(operatorName({ signedIn: true })).toBe("Operator");
  });

  it("knows the eighteen views, their titles and the coding window address", () => {
    expect(navigationGroups.flatMap((group) => group.items)).toHaveLength(18);
    expect(isNavigationKey("Vault")).toBe(true);
    expect(isNavigationKey("Nope")).toBe(false);
    expect(pageTitle("Files")).toEqual({ eyebrow: "Workspace", title: "Files & Folvane" });
    expect(pageTitle("Other")).toEqual({ eyebrow: "ORVEL OS", title: "Other" });
    expect([0, 5, 99, 100, 150].map(unreadBadgeText)).toEqual(["0", "5", "99", "99+", "99+"]);
    expect(standaloneCodingRequest("?orvel-window=coding&session=%20ses-1%20")).toEqual({ sessionId: "ses-1" });
    expect(standaloneCodingRequest("?orvel-window=coding&session=%20%20")).toBeNull();
    expect(standaloneCodingRequest("?session=ses-1")).toBeNull();
  });

  it("ships the four capability templates in order, frozen", () => {
    expect(capabilityTemplates.map((template) => template.id)).toEqual(["android-preview-publish", "website-audit", "hermes-profile-review", "orvel-visual-qa"]);
    expect(Object.isFrozen(capabilityTemplates)).toBe(true);
    expect(Object.isFrozen(capabilityTemplates[0].proof)).toBe(true);
  });
});
