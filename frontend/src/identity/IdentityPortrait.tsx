import { useEffect, useId, useRef, useState, type CSSProperties } from "react";
import { ImagePlus, RotateCcw } from "lucide-react";
import { PellionAnimatedReactor } from "../pellion/presence/PellionReactor";
import { PortraitMotifDrawing } from "./PortraitMotifDrawing";
import { RuntimeEmblem } from "./RuntimeEmblem";
import { isPellionIdentity, motifTurn, portraitChangeEvent, portraitHue, portraitInputTypes, portraitMotif, portraitStoreKey, runtimeMark } from "./portraitRules";
import { clearPortrait, readPortrait, storePortrait } from "./portraitStore";
import { preparePortrait } from "./preparePortrait";
import "./identity.css";

export interface IdentityPortraitProps {
  identityId: string;
  displayName: string;
  role?: string;
  runtimeId?: string;
  sourceImage?: string | null;
  size?: number;
  className?: string;
}

// The stored picture of one identity, read again whenever any window changes the store.
function useStoredPortrait(identityId: string): string | null {
  const [picture, setPicture] = useState(() => readPortrait(identityId));
  useEffect(() => {
    setPicture(readPortrait(identityId));
    const reload = () => setPicture(readPortrait(identityId));
    const onChange = (event: Event) => {
      const changed = (event as CustomEvent<{ identityId?: string }>).detail?.identityId;
      if (!identityId || !changed || changed === identityId) reload();
    };
    const onStorage = (event: StorageEvent) => {
      if (event.key === null || event.key === portraitStoreKey) reload();
    };
    window.addEventListener(portraitChangeEvent, onChange);
    window.addEventListener("storage", onStorage);
    return () => {
      window.removeEventListener(portraitChangeEvent, onChange);
      window.removeEventListener("storage", onStorage);
    };
  }, [identityId]);
  return picture;
}

function GeneratedEmblem({ identityId, role }: { identityId: string; role?: string }) {
  const gradient = `portrait-glow-${useId().replace(/:/g, "")}`;
  return (
    <svg className="portrait-emblem" viewBox="0 0 100 100" aria-hidden="true" data-motif={portraitMotif(identityId, role)}>
      <defs>
        <radialGradient id={gradient} cx="50%" cy="42%" r="60%">
          <stop offset="0%" className="portrait-glow-inner" />
          <stop offset="100%" className="portrait-glow-outer" />
        </radialGradient>
      </defs>
      <circle cx="50" cy="50" r="48" className="portrait-ground" />
      <circle cx="50" cy="50" r="43" className="portrait-ring" />
      <circle cx="50" cy="50" r="34" className="portrait-glass" fill={`url(#${gradient})`} />
      <g className="portrait-motif" transform={`rotate(${motifTurn(identityId)} 50 50)`}>
        <PortraitMotifDrawing motif={portraitMotif(identityId, role)} />
      </g>
      <circle cx="36" cy="32" r="13" className="portrait-highlight" />
    </svg>
  );
}

export function IdentityPortrait({ identityId, displayName, role, runtimeId, sourceImage, size = 42, className }: IdentityPortraitProps) {
  const stored = useStoredPortrait(identityId);
  const source = stored ? "custom" : sourceImage ? "synced" : isPellionIdentity(identityId, displayName) ? "canonical-pellion" : "generated";
  const mark = source === "generated" ? runtimeMark(runtimeId) : null;
  const label = `${displayName} portrait`;
  const style = { width: size, height: size, "--portrait-hue": `${portraitHue(identityId)}deg` } as CSSProperties;
  return (
    <span className={`identity-portrait${className ? ` ${className}` : ""}`} data-portrait-source={source} role="img" aria-label={label} title={label} style={style}>
      {source === "custom" || source === "synced" ? <img src={(stored ?? sourceImage) as string} alt="" /> : null}
      {source === "canonical-pellion" ? (
        <span className="portrait-pellion" style={{ transform: `scale(${size / 112})` }}>
          <PellionAnimatedReactor size={112} />
        </span>
      ) : null}
      {source === "generated" ? <GeneratedEmblem identityId={identityId} role={role} /> : null}
      {mark ? <RuntimeEmblem runtime={mark} size={10} className="portrait-runtime-mark" /> : null}
    </span>
  );
}

export function EditableIdentityPortrait(props: IdentityPortraitProps) {
  const input = useRef<HTMLInputElement>(null);
  const stored = useStoredPortrait(props.identityId);
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);

  const choose = async (file: File | undefined) => {
    if (!file) return;
    setError(null);
    setWorking(true);
    try {
      storePortrait(props.identityId, await preparePortrait(file));
    } catch (failure) {
      setError(failure instanceof Error && failure.message ? failure.message : "ORVEL could not use that image.");
    } finally {
      setWorking(false);
      if (input.current) input.current.value = "";
    }
  };

  const clear = () => {
    setError(null);
    try {
      clearPortrait(props.identityId);
    } catch (failure) {
      setError(failure instanceof Error && failure.message ? failure.message : "ORVEL could not use that image.");
    }
  };

  return (
    <div className="identity-portrait-editor">
      <button type="button" className="portrait-change" aria-label={`Change ${props.displayName} portrait`} disabled={working} onClick={() => input.current?.click()}>
        <IdentityPortrait {...props} />
        <ImagePlus size={14} aria-hidden="true" className="portrait-change-icon" />
      </button>
      <input ref={input} type="file" hidden accept={portraitInputTypes.join(",")} onChange={(event) => void choose(event.target.files?.[0])} data-portrait-input={props.identityId} />
      {stored ? (
        <button type="button" className="ghost-button portrait-clear" aria-label={`Use generated portrait for ${props.displayName}`} onClick={clear}>
          <RotateCcw size={14} aria-hidden="true" />
        </button>
      ) : null}
      {error ? (
        <p className="portrait-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}
