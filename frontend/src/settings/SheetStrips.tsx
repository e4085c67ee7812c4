import { MessageStrips } from "../shell/frame/MessageStrips";

export interface SheetStripsProps {
  error: string | null;
  notice: string | null;
  dismissError(): void;
  dismissNotice(): void;
}

// A sheet covers the shell's strips, so it repeats them.
export function SheetStrips({ error, notice, dismissError, dismissNotice }: SheetStripsProps) {
  if (!error && !notice) return null;
  return (
    <div className="sheet-strips">
      <MessageStrips error={error} notice={notice} onDismissError={dismissError} onDismissNotice={dismissNotice} />
    </div>
  );
}
