// Results whose fields the screens read loosely.
export type LooseRecord = Record<string, unknown>;
