import { useEffect, useState } from "react";
import { Modal } from "../shell/kit/Modal";
import { canInclude, capabilityStateLabel, isExecutable, type Capability } from "../skills/teamRuntimeRows";
import { derivePlans, initialWorkTypes, workTypes } from "./capabilities";
import type { CapabilityIntake, RuntimePlan } from "./teamsModel";

const steps = ["Runtimes", "Connections", "Plan tiers", "Work"] as const;
const connectableKinds = new Set(["claude-code", "codex"]);

export interface CapabilitySetupProps {
  open: boolean;
  capabilities: readonly Capability[];
  intake: CapabilityIntake | null;
  busy: boolean;
  onClose(): void;
  // Given the runtime kind; resolves false when the runtime could not connect.
  onConnect(runtimeKind: string): Promise<boolean>;
  onComplete(plans: RuntimePlan[], workTypes: string[], workNotes: string): void;
}

export function CapabilitySetup({ open, capabilities, intake, busy, onClose, onConnect, onComplete }: CapabilitySetupProps) {
  const [step, setStep] = useState(0);
  const [plans, setPlans] = useState<RuntimePlan[]>([]);
  const [chosenWork, setChosenWork] = useState<string[]>(initialWorkTypes);
  const [notes, setNotes] = useState("");
  const [connecting, setConnecting] = useState<string | null>(null);
  const [connectError, setConnectError] = useState<string | null>(null);

  useEffect(() => {
    if (!open) return;
    setStep(0);
    setPlans(derivePlans(capabilities, intake?.runtimes ?? []));
    setChosenWork(intake?.workTypes ?? initialWorkTypes);
    setNotes(intake?.workNotes ?? "");
    setConnectError(null);
    // Opening starts from the saved intake; later survey results merge in below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    if (open) setPlans((current) => derivePlans(capabilities, current));
  }, [capabilities, open]);

  const included = plans.filter((plan) => plan.included);
  const capabilityOf = (runtimeId: string) => capabilities.find((capability) => capability.runtimeId === runtimeId);
  const updatePlan = (runtimeId: string, change: Partial<RuntimePlan>) =>
    setPlans((current) => current.map((plan) => (plan.runtimeId === runtimeId ? { ...plan, ...change } : plan)));

  const connect = async (runtimeKind: string) => {
    setConnecting(runtimeKind);
    setConnectError(null);
    const connected = await onConnect(runtimeKind);
    setConnecting(null);
    if (!connected) setConnectError("That runtime could not connect. Recheck and try again.");
  };

  const last = step === steps.length - 1;
  const next = () => {
    if (last) onComplete(plans, chosenWork, notes.trim());
    else setStep(step + 1);
  };

  return (
    <Modal open={open} title="Capability setup" onClose={onClose} width="lg">
      <div className="teams-setup">
        <ol className="teams-steps">
          {steps.map((name, index) => (
            <li key={name} aria-current={index === step ? "step" : undefined} className={index === step ? "current" : ""}>
              {name}
            </li>
          ))}
        </ol>
        <div className="teams-setup-body">
          <div className="teams-setup-step">
            {step === 0 ? (
              <>
                <p>Detection comes from the same runtime survey used by Coding. Include only the seats this team may use.</p>
                {capabilities.length === 0 ? <p className="teams-muted">No runtime detection result is available yet.</p> : null}
                {capabilities.map((capability) => {
                  const plan = plans.find((entry) => entry.runtimeId === capability.runtimeId);
                  return (
                    <label key={capability.runtimeId} className="teams-setup-row">
                      <input
                        type="checkbox"
                        checked={Boolean(plan?.included)}
                        disabled={!canInclude(capability)}
                        onChange={(event) => updatePlan(capability.runtimeId, { included: event.target.checked })}
                        aria-label={`Include ${capability.label} on ${capability.hostLabel}`}
                      />
                      <span>
                        <strong>{capability.label}</strong> <span className="teams-muted">{capability.hostLabel}</span>
                        <span className="teams-muted teams-block">{capability.detail}</span>
                      </span>
                      <span className="teams-chip">{capabilityStateLabel(capability.state)}</span>
                    </label>
                  );
                })}
              </>
            ) : null}
            {step === 1 ? (
              <>
                <p>Ready means the existing runtime survey found a usable connection. Detection alone never becomes readiness.</p>
                {included.map((plan) => {
                  const capability = capabilityOf(plan.runtimeId);
                  return (
                    <div key={plan.runtimeId} className="teams-setup-row">
                      <strong>{plan.label}</strong>
                      {capability && isExecutable(capability) ? (
                        <span className="teams-chip good">Adapter ready</span>
                      ) : capability && capability.hostId === "local" && connectableKinds.has(capability.runtimeKind) ? (
                        // The core signs in a runtime kind on this computer; a remote host's runtime is signed in there.
                        <button type="button" className="ghost-button" disabled={connecting !== null} onClick={() => void connect(capability.runtimeKind)}>
                          {capability.connectLabel || `Connect ${capability.label}`}
                        </button>
                      ) : capability && !capability.installed && capability.detail ? (
                        // The survey's own reading, as Coding shows it: a sign-in command would not help here.
                        <span className="teams-muted">
                          {capability.detail}
                          <span className="teams-block">Verify: {capability.verifyCommand}</span>
                        </span>
                      ) : (
                        <span className="teams-muted">
                          Run {capability?.terminalCommand ?? ""}
                          <span className="teams-block">Verify: {capability?.verifyCommand ?? ""}</span>
                        </span>
                      )}
                    </div>
                  );
                })}
                {connectError ? <p className="teams-warning">{connectError}</p> : null}
              </>
            ) : null}
            {step === 2 ? (
              <>
                <p>Name a tier only if you know it. We measure available capacity from each connected runtime.</p>
                {included.map((plan) => (
                  <label key={plan.runtimeId} className="teams-field">
                    <span>
                      {plan.label} · Plan tier (optional)
                    </span>
                    <input value={plan.planName} placeholder="For example Pro or Max" onChange={(event) => updatePlan(plan.runtimeId, { planName: event.target.value })} />
                  </label>
                ))}
              </>
            ) : null}
            {step === 3 ? (
              <>
                <p>Choose the work this team should be shaped around. Presets remain editable after creation.</p>
                <div className="teams-toggles">
                  {workTypes.map((type) => {
                    const on = chosenWork.includes(type.id);
                    return (
                      <button
                        key={type.id}
                        type="button"
                        aria-pressed={on}
                        className={`teams-toggle${on ? " on" : ""}`}
                        onClick={() => setChosenWork(on ? chosenWork.filter((id) => id !== type.id) : [...chosenWork, type.id])}
                      >
                        <strong>{type.label}</strong>
                        <span className="teams-muted">{type.description}</span>
                      </button>
                    );
                  })}
                </div>
                <label className="teams-field">
                  <span>Anything Pellion should account for?</span>
                  <textarea value={notes} onChange={(event) => setNotes(event.target.value)} rows={3} />
                </label>
              </>
            ) : null}
          </div>
          <aside className="teams-setup-side" aria-label="Routing readiness">
            <p className="teams-eyebrow">Routing readiness</p>
            <p>{included.length} included {included.length === 1 ? "runtime" : "runtimes"}</p>
            <p>{included.filter((plan) => plan.planName.trim()).length} plan tiers named</p>
            <p>Step: {steps[step]}</p>
            <p className="teams-muted">Tokens and credentials never enter this setup. Connections stay with the runtime or provider.</p>
          </aside>
        </div>
        <footer className="teams-setup-actions">
          <button type="button" className="ghost-button" disabled={step === 0} onClick={() => setStep(step - 1)}>
            Previous
          </button>
          <button type="button" className="primary-button" disabled={busy || (step === 0 && included.length === 0)} onClick={next}>
            {last ? "Recommend teams" : "Continue"}
          </button>
        </footer>
      </div>
    </Modal>
  );
}
