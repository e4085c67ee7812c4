import { errorText } from "../shell/bridge/commandBridge";
import { MessageStrips } from "../shell/frame/MessageStrips";
import { systemCommands } from "../shell/bridge/systemCommands";
import { currentVersion, updateChannels, updateSettings, updateSourceHost } from "./updateRules";
import type { UpdateControl } from "./useUpdateControl";

export function UpdatesSheet({ updates, showError }: { updates: UpdateControl; showError(text: string): void }) {
  return (
    <div className="settings-sheet">
      {updates.failure ? (
        <div className="sheet-strips">
          <MessageStrips error={updates.failure} notice={null} onDismissError={updates.dismissFailure} onDismissNotice={() => undefined} />
        </div>
      ) : null}
      <dl className="settings-facts">
        <div>
          <dt>Current Version</dt>
          <dd>{currentVersion}</dd>
        </div>
        <div>
          <dt>Latest Version</dt>
          <dd>{updates.latestVersion}</dd>
        </div>
        <div>
          <dt>Source</dt>
          <dd>{updateSourceHost()}</dd>
        </div>
        <div>
          <dt>Package</dt>
          <dd>Linux x64 installer</dd>
        </div>
      </dl>
      <label className="field-label">
        Channel
        <select value={updates.channel} onChange={(event) => updates.setChannel(event.target.value)}>
          {updateChannels.map((channel) => (
            <option key={channel} value={channel}>
              {channel}
            </option>
          ))}
        </select>
      </label>
      <label className="settings-switch">
        <input type="checkbox" role="switch" checked={updates.autoEnabled} onChange={(event) => updates.setAutoEnabled(event.target.checked)} />
        <span>Automatic Updates</span>
        <strong>{updates.autoEnabled ? "enabled" : "disabled"}</strong>
      </label>
      <div className="hero-actions">
        <button type="button" className="ghost-button" disabled={updates.checking} onClick={() => void updates.check()}>
          Check for Update
        </button>
        <button type="button" className="primary-button" disabled={updates.installing !== null} onClick={() => void updates.install("manual")}>
          Install Update
        </button>
        <button
          type="button"
          className="link-button"
          onClick={() => systemCommands.openExternalUrl(updateSettings.releasePageUrl).catch((rejection) => showError(errorText(rejection)))}
        >
          Open Release Page
        </button>
      </div>
      <p className="settings-verification">{updates.verification}</p>
    </div>
  );
}
