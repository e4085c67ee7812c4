import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/ui.css";
import "./styles/main.css";
import { App } from "./shell/App";
import { ExplainerProvider } from "./shell/kit/Explainer";
import { CodingWindow } from "./shell/frame/CodingWindow";
import { standaloneCodingRequest } from "./shell/frame/navigation";
import { loadPellionTransport } from "./pellion/transportLoader";
import { watchShellSession } from "./shell/bridge/shellSession";
import { ShellSessionGate } from "./shell/frame/ShellSessionGate";

watchShellSession();

const root = createRoot(document.getElementById("root")!);

root.render(
  <StrictMode>
    <section className="panel boot-placeholder" aria-busy="true">
      <p role="status">Preparing ORVEL OS…</p>
    </section>
  </StrictMode>,
);

async function start() {
  try {
    await loadPellionTransport();
  } catch (error) {
    console.error("Pellion transport initialization failed", error);
  }
  const coding = standaloneCodingRequest(window.location.search);
  root.render(
    <StrictMode>
      <ShellSessionGate>
        {coding ? (
          <CodingWindow sessionId={coding.sessionId} />
        ) : (
          <ExplainerProvider>
            <App />
          </ExplainerProvider>
        )}
      </ShellSessionGate>
    </StrictMode>,
  );
}

void start();
