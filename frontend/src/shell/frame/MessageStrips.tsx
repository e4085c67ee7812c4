import { CircleAlert, CircleCheck } from "lucide-react";

export function MessageStrips({
  error,
  notice,
  onDismissError,
  onDismissNotice,
}: {
  error: string | null;
  notice: string | null;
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
        <div className="strip notice-strip" role="status">
          <CircleCheck size={17} aria-hidden="true" />
          <span className="strip-text">{notice}</span>
          <button type="button" className="strip-dismiss" onClick={onDismissNotice}>
            Dismiss
          </button>
        </div>
      ) : null}
    </>
  );
}
