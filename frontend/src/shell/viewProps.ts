import type { NavigationKey } from "./frame/navigation";
import type { ThemeState } from "./themes/useThemeState";
import type { WorkspaceSnapshot } from "./workspace";

export type RunAction = <T>(busyKey: string, action: () => Promise<T>, successNotice?: string | ((result: T) => string | null)) => Promise<T | undefined>;

// What every view is given by the shell.
export interface ViewProps {
  snapshot: WorkspaceSnapshot;
  onSnapshot(next: WorkspaceSnapshot): void;
  active: boolean;
  busyAction: string | null;
  runAction: RunAction;
  switchView(key: NavigationKey): void;
  showNotice(text: string): void;
  showError(text: string): void;
  theme: ThemeState;
}
