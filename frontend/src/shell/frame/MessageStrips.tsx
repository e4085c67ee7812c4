import { CircleAlert, CircleCheck, TriangleAlert } from "lucide-react";

// A notice says something done, or, as a warning, something that did not happen and needs no
// immediate answer (an error strip is for what the user's own action hit).
export type NoticeTone = "done" | "warning";

export function MessageStrips({
  error,
  notice,
  noticeTone = "done",
  onDismissError,
  onDismissNotice,
}: {
  error: string | null;
  notice: string | null;
  noticeTone?: NoticeTone;
  onDismissError(): void;
  onDismissNotice(): void;
}) {
  return (
    <>
      {error ? (
        <div className="strip error-strip" role="alert">
          <CircleAlert size={17} aria-hidden="true" />
          <span className="strip-text">{error}</span>
          <button type="button" className="strip-dismiss" onClick={onDismissError}>
            Dismiss
          </button>
        </div>
      ) : null}
      {notice ? (
        <div className={`strip notice-strip${noticeTone === "warning" ? " notice-warning" : ""}`} role="status" data-tone={noticeTone}>
          {noticeTone === "warning" ? <TriangleAlert size={17} aria-hidden="true" /> : <CircleCheck size={17} aria-hidden="true" />}
          <span className="strip-text">{notice}</span>
          <button type="button" className="strip-dismiss" onClick={onDismissNotice}>
            Dismiss
          </button>
        </div>
      ) : null}
    </>
  );
}
