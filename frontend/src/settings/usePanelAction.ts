import { useState } from "react";
import { quarnErrorText } from "./quarnSettingsRules";

// What a panel tells the screen that holds it: whether an action runs, its error or notice, and a reload.
export interface PanelReport {
  busy: boolean;
  setError(text: string | null): void;
  setNotice(text: string | null): void;
  reload(): Promise<void>;
}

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
