import { MessageStrips, type NoticeTone } from "../shell/frame/MessageStrips";

export interface SheetStripsProps {
  error: string | null;
  notice: string | null;
  noticeTone?: NoticeTone;
  dismissError(): void;
  dismissNotice(): void;
}

// A sheet covers the shell's strips, so it repeats them.
export function SheetStrips({ error, notice, noticeTone, dismissError, dismissNotice }: SheetStripsProps) {
  if (!error && !notice) return null;
  return (
    <div className="sheet-strips">
      <MessageStrips error={error} notice={notice} noticeTone={noticeTone} onDismissError={dismissError} onDismissNotice={dismissNotice} />
    </div>
  );
}
