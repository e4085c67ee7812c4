import { describe, expect, it } from "vitest";
import {
  buildMcpInput,
  catalogModelFor,
  emptyMcpForm,
  envFormatError,
  importedSkillsText,
  isGrokProvider,
  isHighLimit,
  isProviderReady,
  laneErrorText,
  mcpFormFromServer,
  minutesFromSeconds,
  parseEnvLines,
  quarnErrorText,
  secondsFromMinutes,
  toggledMcpInput,
} from "../../src/settings/quarnSettingsRules";

describe("Quarn settings rules", () => {
  it("shows run time-outs in minutes and flags high limits", () => {
    expect(minutesFromSeconds(7230)).toBe(121);
    expect(secondsFromMinutes(121)).toBe(7260);
    expect(isHighLimit({ iterationLimit: 200, runTimeoutSeconds: 7230, toolConcurrency: 8 })).toBe(true);
    expect(isHighLimit({ iterationLimit: 500, runTimeoutSeconds: 7200, toolConcurrency: 8 })).toBe(false);
    expect(isHighLimit({ iterationLimit: 501, runTimeoutSeconds: 60, toolConcurrency: 1 })).toBe(true);
    expect(isHighLimit({ iterationLimit: 1, runTimeoutSeconds: 60, toolConcurrency: 9 })).toBe(true);
  });

  it("reads KEY=value lines and refuses malformed ones", () => {
    expect(parseEnvLines("A=b=c\n\n  \nTOKEN = spaced value ")).toEqual({ A: "b=c", TOKEN: " spaced value " });
    for (const bad of ["=x", "NOEQUALS", "  =x"]) expect(() => parseEnvLines(bad), bad).toThrow(envFormatError);
  });

  it("builds MCP inputs per transport and keeps stored variables on edit and toggle", () => {
    const server = { serverId: "s1", name: "Files", transport: "stdio" as const, command: "node", args: ["a", "b"], envKeys: ["TOKEN"], enabled: true };
    const form = mcpFormFromServer(server);
    expect(form.args).toBe("a\nb");
    expect(buildMcpInput(form)).toEqual({ serverId: "s1", name: "Files", transport: "stdio", command: "node", args: ["a", "b"], env: {}, preserveEnvKeys: ["TOKEN"], url: "", enabled: true });
    expect(buildMcpInput({ ...emptyMcpForm, name: " Web ", transport: "http", command: "x", args: "y", env: "bad", url: " https://mcp.test/ " })).toEqual({
      name: "Web", transport: "http", command: "", args: [], env: {}, preserveEnvKeys: [], url: "https://mcp.test/", enabled: true,
    });
    const toggled = toggledMcpInput(server);
    expect(toggled.enabled).toBe(false);
    expect(toggled).not.toHaveProperty("env");
    expect(toggled.preserveEnvKeys).toEqual(["TOKEN"]);
  });

  it("maps preview refusals and reads provider readiness", () => {
    expect(quarnErrorText(new Error("Unsupported mock command: x"))).toBe("Open the installed ORVEL OS app to load Quarn's conversations and settings.");
    expect(laneErrorText("Unsupported mock command: y")).toBe("Open the installed ORVEL OS app to choose ORVEL Node and Overwatch models.");
    expect(quarnErrorText("core said no")).toBe("core said no");
    const provider = { configured: true, assistantAvailable: true, status: "oauth_connected" };
    expect(isProviderReady({ identity: { id: "quarn", displayName: "Q", avatarUri: null, voice: null, personality: "" }, provider })).toBe(true);
    expect(isProviderReady({ identity: { id: "other", displayName: "Q", avatarUri: null, voice: null, personality: "" }, provider })).toBe(false);
    expect(isProviderReady({ identity: { id: "quarn", displayName: "Q", avatarUri: null, voice: null, personality: "" }, provider: { ...provider, status: "configured" } })).toBe(false);
    // One readiness rule with the core: the three statuses it accepts, nothing else.
    for (const status of ["verified", "oauth_connected", "legacy_verified"])
      expect(isProviderReady({ identity: { id: "quarn", displayName: "Q", avatarUri: null, voice: null, personality: "" }, provider: { ...provider, status } }), status).toBe(true);
    for (const status of ["Verified", "stored_unverified", "oauth_error"])
      expect(isProviderReady({ identity: { id: "quarn", displayName: "Q", avatarUri: null, voice: null, personality: "" }, provider: { ...provider, status } }), status).toBe(false);
  });

  it("words the import count and recognises Grok", () => {
    expect(importedSkillsText(1)).toBe("1 Quarn skill imported.");
    expect(importedSkillsText(3)).toBe("3 Quarn skills imported.");
    for (const id of ["grok", " GROK ", "xai-oauth", "api.x.ai"]) expect(isGrokProvider(id), id).toBe(true);
    expect(isGrokProvider("openai")).toBe(false);
  });

  it("finds a saved model in the catalogue in either id form of its route", () => {
    const listed = [{ modelId: "gpt-4.1-mini" }, { modelId: "openai/gpt-5" }, { modelId: "grok-4" }];
    const cases: [string, string, string | undefined][] = [
      ["OpenAI", "openai/gpt-4.1-mini", "gpt-4.1-mini"],
      ["OpenAI", "gpt-4.1-mini", "gpt-4.1-mini"],
      ["OpenAI", "gpt-5", "openai/gpt-5"],
      ["OpenAI", "openai/gpt-preview-x", undefined],
      // OpenRouter sends ids as given: the prefixed one is another model there.
      ["OpenRouter", "openai/gpt-4.1-mini", undefined],
      ["Grok / xAI", "xai/grok-4", "grok-4"],
      ["OpenAI", "  ", undefined],
    ];
    for (const [provider, saved, found] of cases) expect(catalogModelFor(provider, saved, listed)?.modelId, `${provider} ${saved}`).toBe(found);
  });
});
