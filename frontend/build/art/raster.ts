// A small floating-point RGBA canvas with anti-aliased shapes drawn from signed distances.

export type Rgb = readonly [number, number, number];

export interface Raster {
  width: number;
  height: number;
  data: Float32Array; // straight RGBA, 0..1
}

export function createRaster(width: number, height: number): Raster {
  return { width, height, data: new Float32Array(width * height * 4) };
}

export function hex(value: string): Rgb {
  const text = value.replace("#", "");
  return [parseInt(text.slice(0, 2), 16) / 255, parseInt(text.slice(2, 4), 16) / 255, parseInt(text.slice(4, 6), 16) / 255];
}

export function mix(a: Rgb, b: Rgb, t: number): Rgb {
  return [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t];
}

export function clamp01(value: number): number {
  return value < 0 ? 0 : value > 1 ? 1 : value;
}

export function smoothstep(edge0: number, edge1: number, value: number): number {
  const t = clamp01((value - edge0) / (edge1 - edge0));
  return t * t * (3 - 2 * t);
}

// Deterministic pseudo-random numbers (mulberry32), so every build makes the same bytes.
export function seeded(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function fill(raster: Raster, shade: (x: number, y: number) => Rgb, alpha = 1): void {
  const { width, height, data } = raster;
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const [r, g, b] = shade(x / width, y / height);
      const index = (y * width + x) * 4;
      data[index] = r;
      data[index + 1] = g;
      data[index + 2] = b;
      data[index + 3] = alpha;
    }
  }
}

function blendPixel(data: Float32Array, index: number, color: Rgb, coverage: number): void {
  if (coverage <= 0) return;
  const srcA = coverage;
  const dstA = data[index + 3];
  const outA = srcA + dstA * (1 - srcA);
  if (outA <= 0) return;
  for (let channel = 0; channel < 3; channel += 1) {
    data[index + channel] = (color[channel] * srcA + data[index + channel] * dstA * (1 - srcA)) / outA;
  }
  data[index + 3] = outA;
}

export interface Bounds {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

// Draws a shape given as a signed distance in pixels (negative inside), anti-aliased over one pixel.
export function drawShape(
  raster: Raster,
  distance: (x: number, y: number) => number,
  color: Rgb | ((x: number, y: number) => Rgb),
  opacity = 1,
  bounds?: Bounds,
): void {
  const { width, height, data } = raster;
  const x0 = Math.max(0, Math.floor(bounds?.x0 ?? 0));
  const y0 = Math.max(0, Math.floor(bounds?.y0 ?? 0));
  const x1 = Math.min(width, Math.ceil(bounds?.x1 ?? width));
  const y1 = Math.min(height, Math.ceil(bounds?.y1 ?? height));
  // Distances are true distances (or under-estimates), so a tile whose centre lies farther away than
  // its half diagonal cannot be touched and is skipped whole.
  const tile = 16;
  const reach = (tile * Math.SQRT2) / 2 + 1;
  for (let ty = y0; ty < y1; ty += tile) {
    for (let tx = x0; tx < x1; tx += tile) {
      const ex = Math.min(tx + tile, x1);
      const ey = Math.min(ty + tile, y1);
      if (distance((tx + ex) / 2, (ty + ey) / 2) > reach) continue;
      for (let y = ty; y < ey; y += 1) {
        for (let x = tx; x < ex; x += 1) {
          const d = distance(x + 0.5, y + 0.5);
          const coverage = clamp01(0.5 - d) * opacity;
          if (coverage <= 0) continue;
          blendPixel(data, (y * width + x) * 4, typeof color === "function" ? color(x, y) : color, coverage);
        }
      }
    }
  }
}

// A soft light: colour added with a smooth radial falloff.
export function glow(raster: Raster, cx: number, cy: number, radius: number, color: Rgb, strength: number): void {
  const { width, height, data } = raster;
  const x0 = Math.max(0, Math.floor(cx - radius));
  const x1 = Math.min(width, Math.ceil(cx + radius));
  const y0 = Math.max(0, Math.floor(cy - radius));
  const y1 = Math.min(height, Math.ceil(cy + radius));
  for (let y = y0; y < y1; y += 1) {
    for (let x = x0; x < x1; x += 1) {
      const d = Math.hypot(x - cx, y - cy) / radius;
      if (d >= 1) continue;
      const falloff = (1 - d) * (1 - d) * strength;
      const index = (y * width + x) * 4;
      blendPixel(data, index, color, falloff);
    }
  }
}

export const sdf = {
  circle: (cx: number, cy: number, r: number) => (x: number, y: number) => Math.hypot(x - cx, y - cy) - r,
  ring: (cx: number, cy: number, r: number, thickness: number) => (x: number, y: number) => Math.abs(Math.hypot(x - cx, y - cy) - r) - thickness / 2,
  arc: (cx: number, cy: number, r: number, thickness: number, start: number, end: number) => (x: number, y: number) => {
    const angle = Math.atan2(y - cy, x - cx);
    let a = angle - start;
    while (a < 0) a += Math.PI * 2;
    while (a >= Math.PI * 2) a -= Math.PI * 2;
    const span = end - start;
    if (a <= span) return Math.abs(Math.hypot(x - cx, y - cy) - r) - thickness / 2;
    const ax = cx + r * Math.cos(start);
    const ay = cy + r * Math.sin(start);
    const bx = cx + r * Math.cos(end);
    const by = cy + r * Math.sin(end);
    return Math.min(Math.hypot(x - ax, y - ay), Math.hypot(x - bx, y - by)) - thickness / 2;
  },
  segment: (ax: number, ay: number, bx: number, by: number, thickness: number) => (x: number, y: number) => {
    const px = x - ax;
    const py = y - ay;
    const dx = bx - ax;
    const dy = by - ay;
    const t = clamp01((px * dx + py * dy) / (dx * dx + dy * dy));
    return Math.hypot(px - dx * t, py - dy * t) - thickness / 2;
  },
  roundedRect: (cx: number, cy: number, halfWidth: number, halfHeight: number, radius: number) => (x: number, y: number) => {
    const qx = Math.abs(x - cx) - halfWidth + radius;
    const qy = Math.abs(y - cy) - halfHeight + radius;
    return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - radius;
  },
  polygon: (cx: number, cy: number, r: number, sides: number, rotation = 0) => (x: number, y: number) => {
    const angle = Math.atan2(y - cy, x - cx) - rotation;
    const sector = (Math.PI * 2) / sides;
    const local = ((angle % sector) + sector) % sector - sector / 2;
    return Math.hypot(x - cx, y - cy) * Math.cos(local) - r * Math.cos(Math.PI / sides);
  },
  union: (...shapes: ((x: number, y: number) => number)[]) => (x: number, y: number) => {
    let best = Infinity;
    for (const shape of shapes) best = Math.min(best, shape(x, y));
    return best;
  },
  subtract: (base: (x: number, y: number) => number, cut: (x: number, y: number) => number) => (x: number, y: number) =>
    Math.max(base(x, y), -cut(x, y)),
};

export function toBytes(raster: Raster, withAlpha: boolean): Uint8Array {
  const { width, height, data } = raster;
  const channels = withAlpha ? 4 : 3;
  const out = new Uint8Array(width * height * channels);
  for (let pixel = 0; pixel < width * height; pixel += 1) {
    const alpha = withAlpha ? 1 : data[pixel * 4 + 3];
    for (let channel = 0; channel < 3; channel += 1) {
      // Without alpha, a transparent pixel shows black underneath.
      out[pixel * channels + channel] = Math.round(clamp01(data[pixel * 4 + channel] * alpha) * 255);
    }
    if (withAlpha) out[pixel * 4 + 3] = Math.round(clamp01(data[pixel * 4 + 3]) * 255);
  }
  return out;
}

export function downscale(raster: Raster, width: number, height: number): Raster {
  const out = createRaster(width, height);
  const sx = raster.width / width;
  const sy = raster.height / height;
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const acc = [0, 0, 0, 0];
      let count = 0;
      for (let yy = Math.floor(y * sy); yy < Math.floor((y + 1) * sy); yy += 1) {
        for (let xx = Math.floor(x * sx); xx < Math.floor((x + 1) * sx); xx += 1) {
          const index = (yy * raster.width + xx) * 4;
          const a = raster.data[index + 3];
          acc[0] += raster.data[index] * a;
          acc[1] += raster.data[index + 1] * a;
          acc[2] += raster.data[index + 2] * a;
          acc[3] += a;
          count += 1;
        }
      }
      const index = (y * width + x) * 4;
      const alpha = acc[3] / count;
      out.data[index] = acc[3] ? acc[0] / acc[3] : 0;
      out.data[index + 1] = acc[3] ? acc[1] / acc[3] : 0;
      out.data[index + 2] = acc[3] ? acc[2] / acc[3] : 0;
      out.data[index + 3] = alpha;
    }
  }
  return out;
}
