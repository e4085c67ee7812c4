export interface CatalogueModel {
  id: string;
  label: string;
  runtime: "claude-code" | "codex" | "grok-cli";
  role: string;
}

export const pellionModelCatalogue: readonly CatalogueModel[] = [
  { id: "claude-fable-5", label: "Fable 5", runtime: "claude-code", role: "orchestration · judgment" },
  { id: "claude-opus-5", label: "Opus 5", runtime: "claude-code", role: "hard implementation" },
  { id: "claude-sonnet-5", label: "Sonnet 5", runtime: "claude-code", role: "fast implementation" },
  { id: "claude-haiku-4-5", label: "Haiku 4.5", runtime: "claude-code", role: "quick checks" },
  { id: "gpt-5.6-sol", label: "GPT-5.6 Sol", runtime: "codex", role: "hard implementation" },
  { id: "gpt-5.6-terra", label: "GPT-5.6 Terra", runtime: "codex", role: "implementation" },
  { id: "gpt-5.6-luna", label: "GPT-5.6 Luna", runtime: "codex", role: "research · recon" },
  { id: "grok-4.6", label: "Grok 4.6", runtime: "grok-cli", role: "implementation" },
  { id: "grok-4.5", label: "Grok 4.5", runtime: "grok-cli", role: "fast implementation" },
];
