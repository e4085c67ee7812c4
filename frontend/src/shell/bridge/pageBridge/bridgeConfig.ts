// What the shell hands its page bridge before it runs: data only, as JSON.
export interface BridgeConfig {
  // "browser": calls over HTTP to the browser shell; "desktop": posted to the WebKit handler.
  transport: "browser" | "desktop";
  // The commands that only read: a call of one of them is a poll unless made as the user acts.
  readOnlyCommands: string[];
  // The shell's refusal of a call whose answer it could no longer bring.
  lostAnswerText: string;
  // How a call that reached no app, which may yet have had it, is refused.
  stoppedText: string;
  // The label the browser shell's proof of its token is made over.
  proofLabel: string;
  // The page's deadlines set for this run (milliseconds by name).
  pageDeadlines: Record<string, number>;
}

// The shell's own words where a shell gives none (the desktop shell keeps no calls over a restart).
export function withDefaults(given: Partial<BridgeConfig> | undefined): BridgeConfig {
  return {
    transport: given?.transport === "desktop" ? "desktop" : "browser",
    readOnlyCommands: Array.isArray(given?.readOnlyCommands) ? given.readOnlyCommands.map(String) : [],
    lostAnswerText: String(given?.lostAnswerText ?? ""),
    stoppedText: String(given?.stoppedText ?? ""),
    proofLabel: String(given?.proofLabel ?? ""),
    pageDeadlines: given?.pageDeadlines && typeof given.pageDeadlines === "object" ? { ...given.pageDeadlines } : {},
  };
}
