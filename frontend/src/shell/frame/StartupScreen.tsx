export function StartupScreen({ message }: { message?: string | null }) {
  return (
    <main className="startup-screen">
      <div className="startup-logo-block">
        <img className="startup-logo" src="/orvel-os-logo.png" alt="ORVEL OS" width={168} height={168} />
        {message === undefined ? (
          <div className="startup-line" aria-hidden="true">
            <span />
          </div>
        ) : (
          <p className="startup-error" role="alert">
            {message || "Unable to initialize workspace."}
          </p>
        )}
      </div>
    </main>
  );
}
