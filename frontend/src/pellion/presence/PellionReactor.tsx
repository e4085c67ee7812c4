import type { ModelPickerProps } from "./ModelPicker";

export interface PellionCodingReactorProps extends ModelPickerProps {
  // The state word ("listening", "working", …) shown while online.
  hud: string;
  online: boolean;
}

// Placeholder until the reactor lands: the coding screen's presence head with its model picker.
export function PellionCodingReactor(_props: PellionCodingReactorProps) {
  return null;
}

// Placeholder until the reactor lands: the named reactor ring of an empty transcript.
export function PellionReactorRing(_props: { size?: number }) {
  return null;
}
