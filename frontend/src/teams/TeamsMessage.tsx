export interface TeamsMessageValue {
  text: string;
  details?: string | null;
  tone?: "error" | "notice";
}

// One message line; the raw error text waits behind a disclosure.
export function TeamsMessage({ message }: { message: TeamsMessageValue | null }) {
  if (!message) return null;
  const tone = message.tone ?? "error";
  return (
    <div className={`teams-message ${tone}`} role={tone === "error" ? "alert" : "status"}>
      <p>{message.text}</p>
      {message.details ? (
        <details>
          <summary>Technical details</summary>
          <code>{message.details}</code>
        </details>
      ) : null}
    </div>
  );
}
