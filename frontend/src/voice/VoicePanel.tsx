import { SafeMarkdown } from "../shell/kit/SafeMarkdown";
import type { VoiceController, VoiceView } from "./voiceController";
import { isActivePhase, phaseLabels } from "./voicePhase";
import { onThisPlatform } from "../shell/primitives/platformWords";

interface VoicePanelProps {
  controller: VoiceController;
  view: VoiceView;
  onOpenMessages(): void;
  onOpenVault(): void;
}

const systemVoiceValue = "__system__";

function humanise(value: string): string {
  const words = value.replace(/[_-]+/g, " ").trim();
  return words ? words[0].toUpperCase() + words.slice(1) : value;
}

export function VoicePanel({ controller, view, onOpenMessages, onOpenVault }: VoicePanelProps) {
  const { orb, status } = view;
  const phase = orb.phase;
  const active = isActivePhase(phase);
  const healthy = Boolean(status?.sttAvailable && status?.ttsAvailable);
  const localAvailable = Boolean(status?.localSttAvailable);
  const localSupported = Boolean(status?.localSttSupported) || view.models.some((model) => model.localSttSupported);
  const verified = status?.credentialStatus === "verified";
  const premiumChosen = status?.ttsProvider === "elevenLabs";
  const premiumNow = status?.ttsRoute === "elevenLabs";
  const needsKey = !verified || (premiumChosen && status?.ttsRoute === "systemLocal");
  const voiceChoice = status?.ttsProvider === "systemLocal" || !view.markedVoice ? systemVoiceValue : view.markedVoice;
  const markedInRoster = view.markedVoice !== null && view.roster.some((voice) => voice.name === view.markedVoice);
  const usage = status?.usage;
  const granted = view.permission === "granted";

  return (
    <aside className="voice-panel" aria-label="Quarn voice">
      <header className="voice-panel-head">
        <div>
          <p className="voice-eyebrow">Quarn voice</p>
          <h2>{phaseLabels[phase].title}</h2>
        </div>
        <span className={`voice-chip${healthy ? " good" : " warn"}`}>{healthy ? "Voice active" : "Needs setup"}</span>
        <button type="button" className="voice-close" aria-label="Close voice panel" onClick={() => controller.closePanel()}>
          ×
        </button>
      </header>
      <p className="voice-detail">{orb.detail}</p>
      {orb.transcript ? (
        <div className="voice-line">
          <strong>You</strong>
          <p className="voice-transcript">{orb.transcript}</p>
        </div>
      ) : null}
      {orb.response ? (
        <div className="voice-line">
          <strong>Quarn</strong>
          <SafeMarkdown className="voice-response" content={orb.response} />
        </div>
      ) : null}

      <div className="voice-actions">
        {phase === "listening" ? (
          <button type="button" className="primary-button" onClick={() => void controller.stopAndSend()}>
            Stop &amp; send
          </button>
        ) : (
          <button type="button" className="primary-button" disabled={active} onClick={() => controller.activate()}>
            Start
          </button>
        )}
        <button type="button" className="ghost-button" disabled={phase === "idle" || phase === "idleListening"} onClick={() => controller.interrupt()}>
          Interrupt
        </button>
        <button type="button" className="ghost-button" disabled={!orb.retryable} onClick={() => controller.retry()}>
          Retry
        </button>
        <button type="button" className="ghost-button" disabled={!(phase === "idle" && orb.response)} onClick={() => controller.readAloud()}>
          Read aloud
        </button>
        <button type="button" className="ghost-button" onClick={onOpenMessages}>
          Open Quarn
        </button>
      </div>
      {view.outputNotice ? (
        <p className="voice-output-notice" role="status">
          {view.outputNotice}
        </p>
      ) : null}

      <section className="voice-card" aria-label="Local voice">
        <header>
          <h3>Local voice</h3>
          <span className={`voice-chip${localAvailable ? " good" : ""}`}>{localAvailable ? "Active" : "Not set up"}</span>
        </header>
        <p className="voice-muted">Required for private wake-word detection; idle audio never leaves this device.</p>
        {!localSupported ? (
          <div className="voice-callout">
            <strong>Needs a local-STT enabled build</strong>
            <p>This installer cannot run Whisper yet. Always-listening stays off; normal voice providers are unchanged.</p>
          </div>
        ) : null}
        {view.models.map((model, index) => (
          <div className="voice-model" key={model.id}>
            <div>
              <strong>
                {model.label}
                {index === 0 ? " · Recommended" : ""}
              </strong>
              <p className="voice-muted">
                {model.sizeLabel} · {model.statusMessage}
              </p>
              {view.download?.modelId === model.id ? (
                <div className="voice-progress" role="progressbar" aria-valuenow={view.download.percent} aria-valuemin={0} aria-valuemax={100}>
                  <span style={{ width: `${Math.max(0, Math.min(100, view.download.percent))}%` }} />
                  <em>{`${humanise(view.download.state)} · ${view.download.percent}%`}</em>
                </div>
              ) : null}
            </div>
            {model.installed ? (
              <button type="button" className="ghost-button" disabled={view.modelBusy} onClick={() => void controller.deleteModel(model.id)}>
                Remove
              </button>
            ) : (
              <button type="button" className="ghost-button" disabled={view.modelBusy || !model.localSttSupported} onClick={() => void controller.downloadModel(model.id)}>
                Download
              </button>
            )}
          </div>
        ))}
        <label className="voice-switch">
          <input type="checkbox" checked={view.alwaysListening} onChange={(event) => controller.setAlwaysListening(event.target.checked)} />
          <span>Always listen for “Quarn” </span>
          <em>Off by default</em>
        </label>
      </section>

      <section className="voice-card" aria-label="Voice routing">
        <header>
          <h3>Voice routing</h3>
          <span className="voice-chip">Visible</span>
        </header>
        <fieldset className="voice-choice">
          <legend>Speech recognition</legend>
          <label>
            <input type="radio" name="voice-stt" checked={status?.sttProvider === "elevenLabs"} onChange={() => controller.chooseRecognition("elevenLabs")} />
            ElevenLabs cloud
          </label>
          <label>
            <input type="radio" name="voice-stt" disabled={!localAvailable} checked={status?.sttProvider === "systemLocal"} onChange={() => controller.chooseRecognition("systemLocal")} />
            {localAvailable ? "Local Whisper" : "Local Whisper · Needs model"}
          </label>
        </fieldset>
        <p className="voice-muted">{status?.routeMessage || "Voice routes are available in the installed desktop app."}</p>
        <div className="voice-row">
          <span>Reply voice</span>
          <strong>{status?.ttsProvider === "elevenLabs" ? status.voiceName || view.voiceName || "ElevenLabs voice" : onThisPlatform("Neutral Windows system voice")}</strong>
          <button type="button" className="ghost-button" onClick={() => controller.useSystemVoice()}>
            Use system voice
          </button>
        </div>
      </section>

      <details className="voice-card" open aria-label="Active voice">
        <summary>
          <h3>Active voice</h3>
          <span className="voice-chip">{premiumNow ? "Premium now" : "Local now"}</span>
        </summary>
        <p className="voice-muted">Choose Quarn’s voice. Premium keys are consumed from Vault and are never shown here.</p>
        <p className="voice-route-line">
          <strong>{premiumNow ? status?.voiceName || view.voiceName || "Premium voice" : onThisPlatform("Windows system voice")}</strong>
          <span>{premiumNow ? "Metered by the selected ElevenLabs account" : "No provider charge"}</span>
          <span>
            {usage && (usage.premiumRequests > 0 || usage.premiumCharacters > 0)
              ? `${usage.premiumCharacters.toLocaleString()} premium characters across ${usage.premiumRequests.toLocaleString()} requests in ${usage.period}`
              : "Premium usage appears here after the first confirmed synthesis."}
          </span>
        </p>
        {needsKey ? (
          <div className="voice-callout">
            <strong>{status?.credentialSource === "vaultOauth" ? "Reconnect ElevenLabs in Vault" : "Premium voice needs an ElevenLabs key in Vault"}</strong>
            <p>{status?.healthMessage || "Add and verify an ElevenLabs key in Vault. Local voice remains available."}</p>
            <button type="button" className="ghost-button" onClick={onOpenVault}>
              Open Vault
            </button>
          </div>
        ) : null}
        <label className="voice-select">
          <span>Voice for Quarn</span>
          <select value={voiceChoice} onChange={(event) => controller.markVoice(event.target.value === systemVoiceValue ? null : event.target.value)}>
            <optgroup label="Local voices · no provider charge">
              <option value={systemVoiceValue}>{onThisPlatform("Windows system voice")}</option>
            </optgroup>
            <optgroup label="Premium voices · metered by ElevenLabs" disabled={!verified}>
              <option value="" disabled>
                {verified ? "Choose from the live roster" : "Add and verify a key in Vault"}
              </option>
              {view.roster.map((voice) => (
                <option key={voice.voiceId} value={voice.name}>
                  {voice.category ? `${voice.name} · ${voice.category}` : voice.name}
                </option>
              ))}
            </optgroup>
          </select>
        </label>
        <div className="voice-actions">
          {markedInRoster ? (
            <button type="button" className="ghost-button" onClick={() => controller.usePremiumVoice()}>
              Use premium voice
            </button>
          ) : null}
          {verified ? (
            <button type="button" className="ghost-button" onClick={() => controller.refreshRoster()}>
              Refresh roster
            </button>
          ) : null}
          <button type="button" className="ghost-button" onClick={() => controller.useSystemVoice()}>
            Use local voice
          </button>
        </div>
        <p className="voice-muted">The semantic voice name is saved per account and agent. If roster lookup fails, the selection stays saved and speech announces its local fallback.</p>
      </details>

      <section className="voice-card" aria-label="Devices">
        <header>
          <h3>Devices</h3>
        </header>
        <label className="voice-select">
          <span>Microphone</span>
          <select value={view.input ?? ""} onChange={(event) => controller.chooseDevice("audioinput", event.target.value)}>
            {view.inputs.length === 0 ? <option value="">Allow microphone to find devices</option> : null}
            {view.inputs.map((device) => (
              <option key={device.deviceId} value={device.deviceId}>
                {device.label}
              </option>
            ))}
          </select>
        </label>
        <label className="voice-select">
          <span>Output</span>
          <select value={view.output ?? ""} onChange={(event) => controller.chooseDevice("audiooutput", event.target.value)}>
            {view.outputs.length === 0 ? <option value="">{onThisPlatform("Use Windows default output")}</option> : null}
            {view.outputs.map((device) => (
              <option key={device.deviceId} value={device.deviceId}>
                {device.label}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="ghost-button" onClick={() => void controller.allowMicrophone()}>
          {granted ? "Refresh devices" : "Allow microphone"}
        </button>
        <label className="voice-switch">
          <input type="checkbox" checked={view.continueInVoice} onChange={(event) => controller.setContinueInVoice(event.target.checked)} />
          <span> Continue in voice</span>
        </label>
        <label className="voice-switch">
          <input type="checkbox" checked={view.interruptBySpeaking} disabled={!view.continueInVoice} onChange={(event) => controller.setInterruptBySpeaking(event.target.checked)} />
          <span> Interrupt by speaking</span>
        </label>
        <label className="voice-switch">
          <input type="checkbox" checked={view.visualOnly} onChange={(event) => controller.setVisualOnly(event.target.checked)} />
          <span> Visual reply only</span>
        </label>
      </section>

      <details className="voice-reads">
        <summary>What Quarn reads aloud</summary>
        <p>
          Quarn speaks only the final reply and explicit approval or voice-allowance notices. Thinking, tool output, diagnostics, transferred or pasted content, proof, code, and rich content stay on screen.
        </p>
      </details>
    </aside>
  );
}
