import { useState } from "react";
import { quarnErrorText } from "./quarnSettingsRules";
import type { PanelReport } from "./QuarnSettings";

// One running action per panel; success reloads the screen, then reports its notice.
export function usePanelAction(report: PanelReport) {
  const [busy, setBusy] = useState<string | null>(null);
  const act = async (key: string, action: () => Promise<string>, reloadOnFailure = false): Promise<boolean> => {
    setBusy(key);
    report.setError(null);
    report.setNotice(null);
    try {
      const text = await action();
      await report.reload();
      report.setNotice(text);
      return true;
    } catch (rejection) {
      if (reloadOnFailure) await report.reload().catch(() => undefined);
      report.setError(quarnErrorText(rejection));
      return false;
    } finally {
      setBusy(null);
    }
  };
  return { busy, act };
}
