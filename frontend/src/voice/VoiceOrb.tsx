import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent, type PointerEvent } from "react";
import { providerReadinessKey, quarnVoiceBlock, useProviderCoverage } from "../providers/providerCoverage";
import { routeProviderName } from "../providers/providerRules";
import { useCoreEvent } from "../shell/bridge/useCoreEvent";
import { useFloatingCornerClearance } from "../shell/frame/floatingCorner";
import type { WorkspaceProvider } from "../shell/workspace";
import { GestureMachine } from "./gestureMachine";
import { isActivePhase, phaseLabels } from "./voicePhase";
import { gestureHintKey, VoiceController } from "./voiceController";
import { VoicePanel } from "./VoicePanel";
import "./VoiceOrb.css";

export interface VoiceOrbProps {
  inShell: boolean;
  accountBinding: string | null;
  // The provider connected in Settings: Quarn runs on it only while the Vault holds none of its keys.
  provider: WorkspaceProvider | null | undefined;
  onOpenMessages(): void;
  onOpenVault(): void;
  avoidComposer?: boolean;
}

function hintSeen(): boolean {
  try {
    return window.localStorage.getItem(gestureHintKey) === "seen";
  } catch {
    return true;
  }
}

export function VoiceOrb({ inShell, accountBinding, provider, onOpenMessages, onOpenVault, avoidComposer = false }: VoiceOrbProps) {
  const listening = inShell && accountBinding !== null;
  // Voice turns go to Quarn, so the orb follows the credential Quarn resolves, not the Settings provider alone.
  const coverage = useProviderCoverage(listening, provider?.assistantAvailable === true, providerReadinessKey(provider), { providerName: routeProviderName(provider) });
  const providerReady = coverage ? coverage.quarn : null;
  const problem = quarnVoiceBlock(coverage);
  const problemKey = problem ? `${problem.block}\u0000${problem.notice}` : "";
  const controller = useMemo(() => new VoiceController({ inShell, binding: accountBinding, providerReady }), [inShell, accountBinding]);
  const view = useSyncExternalStore(controller.subscribe, controller.view);
  const [hint, setHint] = useState(() => !hintSeen());
  const corner = useRef<HTMLElement>(null);
  // The opened setup panel is the user's own work: it never steps aside.
  useFloatingCornerClearance(corner, !view.panelOpen);
  const gestures = useMemo(
    () =>
      new GestureMachine({
        activate: () => {
          setHint(false);
          controller.activate();
        },
        openPanel: () => {
          setHint(false);
          controller.openPanel();
        },
      }),
    [controller],
  );

  useEffect(() => {
    controller.open();
    return () => {
      gestures.reset();
      controller.close();
    };
  }, [controller, gestures]);

  // The closed orb's label and a tap read the same readiness as the rest of the page.
  const problemRef = useRef(problem);
  problemRef.current = problem;
  useEffect(() => controller.setProviderReady(providerReady, problemRef.current), [controller, providerReady, problemKey]);

  useCoreEvent("quarn://run", (event) => controller.runEventPayload(event.payload), listening, (error) => controller.listenerFailed(error));
  useCoreEvent("voice://model-download", (event) => controller.modelProgress(event.payload), listening && view.panelOpen);

  // The page root carries the open panel and the activation notice, for the layout around them.
  useEffect(() => {
    const root = document.documentElement;
    root.classList.toggle("voice-rail-open", view.panelOpen);
    root.classList.toggle("voice-feedback-open", view.activationNotice !== null);
    return () => {
      root.classList.remove("voice-rail-open");
      root.classList.remove("voice-feedback-open");
    };
  }, [view.panelOpen, view.activationNotice]);

  useEffect(() => {
    if (!view.panelOpen) return;
    const press = (event: globalThis.PointerEvent) => {
      if (corner.current && event.target instanceof Node && !corner.current.contains(event.target)) controller.closePanel();
    };
    const key = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape") controller.closePanel();
    };
    document.addEventListener("pointerdown", press);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", press);
      document.removeEventListener("keydown", key);
    };
  }, [view.panelOpen, controller]);

  const phase = view.orb.phase;
  const active = isActivePhase(phase);
  const labels = phaseLabels[phase];
  const pointer = (event: PointerEvent<HTMLButtonElement>) => ({
    pointerId: event.pointerId, isPrimary: event.isPrimary, pointerType: event.pointerType, button: event.button, clientX: event.clientX, clientY: event.clientY,
  });
  const dismissHint = () => {
    try {
      window.localStorage.setItem(gestureHintKey, "seen");
    } catch {
      // The hint simply shows again next time.
    }
    setHint(false);
  };

  return (
    <section ref={corner} className={`voice-corner${avoidComposer ? " avoid-composer" : ""}`} aria-label="Quarn desktop voice">
      {view.panelOpen ? <VoicePanel controller={controller} view={view} onOpenMessages={onOpenMessages} onOpenVault={onOpenVault} /> : null}
      {!view.panelOpen && view.activationNotice ? (
        <div className="voice-feedback" role="status">
          <p>{view.activationNotice}</p>
          <button type="button" className="ghost-button" onClick={() => controller.openPanel()}>
            Open voice setup
          </button>
        </div>
      ) : null}
      {!view.panelOpen && hint ? (
        <div className="voice-hint">
          <span>Tap to talk · hold or double-tap for setup</span>
          <button type="button" className="voice-hint-dismiss" aria-label="Dismiss voice gesture hint" onClick={dismissHint}>
            ×
          </button>
        </div>
      ) : null}
      <div className="voice-orb-stack">
        <button
          type="button"
          className={`voice-orb voice-orb-${labels.visual}`}
          data-phase={phase}
          aria-pressed={active}
          aria-label={`${active ? "Interrupt" : "Activate"} Quarn voice. Hold or double-click for voice setup.`}
          aria-keyshortcuts="Enter Space Shift+Enter Shift+F10"
          aria-describedby="voice-orb-help"
          onPointerDown={(event) => {
            if (gestures.pointerDown(pointer(event))) event.currentTarget.setPointerCapture?.(event.pointerId);
          }}
          onPointerMove={(event) => gestures.pointerMove(pointer(event))}
          onPointerUp={(event) => gestures.pointerUp(pointer(event))}
          onPointerCancel={(event) => gestures.pointerCancel(pointer(event))}
          onDoubleClick={(event) => {
            event.preventDefault();
            gestures.openNow();
          }}
          onContextMenu={(event) => {
            event.preventDefault();
            gestures.openNow();
          }}
          onKeyDown={(event: KeyboardEvent<HTMLButtonElement>) => {
            if (gestures.key({ key: event.key, shiftKey: event.shiftKey, repeat: event.repeat })) event.preventDefault();
          }}
        >
          <span className="voice-orb-ring" aria-hidden="true" />
          <img src="/orvel-os-mark.png" alt="" className="voice-orb-mark" draggable={false} />
        </button>
        <span className="voice-orb-label">{labels.label}</span>
        <span id="voice-orb-help" className="voice-sr-only">
          Press Enter or Space to activate Quarn voice. Hold, double-click, press Shift plus Enter, or use the context-menu key to open voice setup.
        </span>
      </div>
    </section>
  );
}
