import { installEscape } from "./escapeKey";
import { installFailurePage } from "./failurePage";

// Installs the part the shell asked for.
export function installPart(config: { part?: unknown; failurePageDelayMs?: unknown }) {
  if (config.part === "escape") return installEscape();
  if (config.part === "failure-page") {
    const delay = Number(config.failurePageDelayMs);
    installFailurePage(Number.isFinite(delay) && delay > 0 ? delay : 0);
  }
}
