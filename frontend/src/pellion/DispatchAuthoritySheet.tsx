import "./dispatchAuthority.css";
import { useEffect, useRef, useState } from "react";
import { Modal } from "../shell/kit/Modal";
import { giveFocusBack } from "../shell/primitives/focusReturn";
import {
  dispatchConsentWording,
  subscribeDispatchConsent,
  type DispatchConsentRequest,
  type DispatchConsentWording,
  type DispatchHostReading,
  type DispatchRuntimeReading,
} from "./dispatchAuthority";

const noneDisabledText =
  "This runtime's dispatch command disables none of the controls we read for — approvals, sandboxing, and hook review. We do not infer from that absence that a protection is enabled, and this runtime does not add an operating-system boundary of its own. The seat still runs with the reach of the account that starts it.";
const undeterminedText =
  "We could not derive this runtime's dispatch authority. We cannot claim that approvals, sandboxing, or hook review are enabled for it.";

export interface DispatchAuthoritySheetProps {
  readings: DispatchHostReading[];
  busy: boolean;
  wording?: DispatchConsentWording;
  onAcknowledge(): void;
  onCancel(): void;
}

function RuntimeReading({ runtime }: { runtime: DispatchRuntimeReading }) {
  return (
    <li className="dispatch-runtime">
      <strong>{runtime.runtimeLabel}</strong>
      {!runtime.determined ? (
        <p>{undeterminedText}</p>
      ) : runtime.disabledControls.length === 0 ? (
        <p>{noneDisabledText}</p>
      ) : (
        <ul className="dispatch-controls">
          {runtime.disabledControls.map((control) => (
            <li key={control}>
              <span className="dispatch-control-name">{control}</span> Disabled for this runtime's dispatch command.
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}

// The body of the sheet; the frame (title and close) is the shell's modal.
export function DispatchAuthoritySheet({ readings, busy, wording = dispatchConsentWording, onAcknowledge, onCancel }: DispatchAuthoritySheetProps) {
  return (
    <div className="dispatch-sheet">
      <p className="eyebrow">Dispatch Authority</p>
      <p className="dispatch-intro">
        {"Before the first delegated run on "}
        {readings.length === 1 ? "this machine" : "these machines"}
        {", read what a dispatched seat is allowed to do there. We ask once per machine and never ask again."}
      </p>
      {readings.map((host) => (
        <section key={host.hostKey} className="dispatch-host" aria-label={host.hostLabel}>
          <h3>
            <span className="dispatch-placement">{host.sshHost ? "Remote dispatch" : "Local dispatch"}</span>{" "}
            <span>{host.sshHost ? `${host.hostLabel} · ${host.sshHost}` : host.hostLabel}</span>
          </h3>
          <ul className="dispatch-runtimes">
            {host.runtimes.map((runtime) => (
              <RuntimeReading key={runtime.runtimeKind} runtime={runtime} />
            ))}
          </ul>
          <p className="dispatch-reach">
            {"A seat dispatched here can use the files and commands available to the account running it on "}
            {host.sshHost ?? "this computer"}
            {". Its task and role contract describe the work you are delegating; they do not add an operating-system boundary."}
          </p>
        </section>
      ))}
      <div className="dispatch-actions">
        <button type="button" className="ghost-button" disabled={busy} onClick={onCancel}>
          {wording.cancel}
        </button>
        <button type="button" className="primary-button" disabled={busy} onClick={onAcknowledge}>
          {wording.acknowledge}
        </button>
      </div>
    </div>
  );
}

// Mounted once per window: shows the oldest open acknowledgement request from anywhere in the app.
export function DispatchAuthorityHost() {
  const [requests, setRequests] = useState<DispatchConsentRequest[]>([]);
  const [busy, setBusy] = useState(false);
  useEffect(() => subscribeDispatchConsent(setRequests), []);
  const request = requests[0];
  useEffect(() => {
    setBusy(false);
  }, [request]);
  // A request answered gives the focus back to where the dispatch was asked from, once the sheet is gone.
  const shown = useRef<DispatchConsentRequest | undefined>(undefined);
  useEffect(() => {
    const answered = shown.current;
    shown.current = request;
    if (answered && !request) giveFocusBack(answered.opener);
  }, [request]);

  const cancel = () => {
    if (!busy) request?.cancel();
  };
  const acknowledge = () => {
    if (!request || busy) return;
    setBusy(true);
    // A failed save rejects the dispatch itself; its caller shows the error.
    request.acknowledge().catch(() => undefined);
  };

  return (
    <Modal open={Boolean(request)} title="Acknowledge this machine?" onClose={cancel} width="md">
      {request ? <DispatchAuthoritySheet readings={request.readings} busy={busy} wording={request.wording} onAcknowledge={acknowledge} onCancel={cancel} /> : null}
    </Modal>
  );
}
