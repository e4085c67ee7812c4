// Bytes as lower-case hexadecimal, and back.
export const hexOf = (bytes: Uint8Array): string => Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");

export const bytesOf = (hex: string): Uint8Array<ArrayBuffer> =>
  Uint8Array.from(hex.match(/../g) ?? [], (pair) => parseInt(pair, 16));

// A name of `size` random bytes, for this page alone.
export const randomHex = (crypto: Crypto, size: number): string => hexOf(crypto.getRandomValues(new Uint8Array(size)));
