import { createRaster, downscale, drawShape, fill, glow, hex, mix, sdf, seeded, smoothstep, type Raster, type Rgb } from "./raster";
import { encodeIco, encodeJpeg, encodePng } from "./encoders";

// Every picture the front end ships, drawn from code with fixed seeds so the bytes never change between builds.

const lime = hex("#bfff00");
const cyan = hex("#5ee7d4");
const gold = hex("#ffcf5a");
const graphite = hex("#0d1210");
const porcelain = hex("#eef1ea");
const white: Rgb = [1, 1, 1];

interface Palette {
  top: Rgb;
  bottom: Rgb;
  line: Rgb;
  lineOpacity: number;
  accent: Rgb;
  second: Rgb;
  glowStrength: number;
}

const darkPalette: Palette = { top: hex("#151d18"), bottom: hex("#070a08"), line: hex("#9fb59a"), lineOpacity: 0.07, accent: lime, second: cyan, glowStrength: 0.28 };
const lightPalette: Palette = { top: hex("#fbfcf8"), bottom: hex("#dfe5d8"), line: hex("#55634f"), lineOpacity: 0.08, accent: hex("#8fbf1a"), second: hex("#39a9a0"), glowStrength: 0.2 };
const darkV2Palette: Palette = { top: hex("#0a0e0a"), bottom: hex("#010201"), line: hex("#b0ff00"), lineOpacity: 0.05, accent: hex("#b0ff00"), second: hex("#3ddc97"), glowStrength: 0.24 };
const lightV2Palette: Palette = { top: hex("#fbfdf9"), bottom: hex("#e2ece0"), line: hex("#2f8b4f"), lineOpacity: 0.07, accent: hex("#2f8b4f"), second: hex("#0f7c8a"), glowStrength: 0.16 };

function backdrop(raster: Raster, palette: Palette, tilt = 0.25): void {
  fill(raster, (x, y) => mix(palette.top, palette.bottom, smoothstep(0, 1, y * (1 - tilt) + x * tilt)));
}

function grid(raster: Raster, palette: Palette, step: number): void {
  const { width, height } = raster;
  for (let x = step; x < width; x += step) drawShape(raster, sdf.segment(x, 0, x, height, 1), palette.line, palette.lineOpacity, { x0: x - 2, y0: 0, x1: x + 2, y1: height });
  for (let y = step; y < height; y += step) drawShape(raster, sdf.segment(0, y, width, y, 1), palette.line, palette.lineOpacity, { x0: 0, y0: y - 2, x1: width, y1: y + 2 });
}

function panels(raster: Raster, palette: Palette, seed: number, count: number): void {
  const random = seeded(seed);
  const { width, height } = raster;
  for (let i = 0; i < count; i += 1) {
    const cx = random() * width;
    const cy = random() * height;
    const hw = 60 + random() * 220;
    const hh = 30 + random() * 120;
    const shape = sdf.roundedRect(cx, cy, hw, hh, 18);
    const bounds = { x0: cx - hw - 4, y0: cy - hh - 4, x1: cx + hw + 4, y1: cy + hh + 4 };
    drawShape(raster, shape, palette.line, palette.lineOpacity * 0.9, bounds);
    drawShape(raster, (x, y) => Math.abs(shape(x, y)) - 0.8, palette.accent, 0.22, bounds);
  }
}

function industrial(palette: Palette, seed: number, width = 1672, height = 941): Raster {
  const raster = createRaster(width, height);
  backdrop(raster, palette);
  grid(raster, palette, 56);
  panels(raster, palette, seed, 9);
  glow(raster, width * 0.82, height * 0.08, width * 0.5, palette.accent, palette.glowStrength);
  glow(raster, width * 0.12, height * 0.92, width * 0.42, palette.second, palette.glowStrength * 0.8);
  return raster;
}

function industrialV2(palette: Palette, seed: number): Raster {
  const raster = createRaster(1672, 941);
  backdrop(raster, palette, 0.4);
  const random = seeded(seed);
  for (let i = 0; i < 7; i += 1) {
    const r = 180 + i * 120;
    drawShape(raster, sdf.arc(1672, 941, r, 1.4, Math.PI, Math.PI * 1.5), palette.line, palette.lineOpacity * 3, { x0: 1672 - r - 4, y0: 941 - r - 4, x1: 1672, y1: 941 });
  }
  for (let i = 0; i < 40; i += 1) {
    const x = random() * 1672;
    const y = random() * 941;
    drawShape(raster, sdf.circle(x, y, 2 + random() * 3), palette.accent, 0.35, { x0: x - 8, y0: y - 8, x1: x + 8, y1: y + 8 });
  }
  glow(raster, 1672 * 0.7, 941 * 0.75, 760, palette.accent, palette.glowStrength);
  glow(raster, 1672 * 0.2, 941 * 0.1, 620, palette.second, palette.glowStrength * 0.7);
  return raster;
}

function surface(palette: Palette, seed: number, width: number, height: number): Raster {
  const raster = createRaster(width, height);
  backdrop(raster, palette, 0.5);
  const random = seeded(seed);
  for (let i = 0; i < 26; i += 1) {
    const y = random() * height;
    drawShape(raster, sdf.segment(0, y, width, y + (random() - 0.5) * 120, 1.2), palette.line, palette.lineOpacity * 0.8);
  }
  glow(raster, width * 0.25, height * 0.2, width * 0.6, palette.accent, palette.glowStrength * 0.5);
  return raster;
}

function lab(palette: Palette, seed: number): Raster {
  const raster = createRaster(1536, 1024);
  backdrop(raster, palette, 0.1);
  grid(raster, palette, 64);
  const random = seeded(seed);
  for (let i = 0; i < 6; i += 1) {
    const cx = 180 + i * 235;
    const hh = 180 + random() * 140;
    const cy = 1024 - hh - 40;
    const pillar = sdf.roundedRect(cx, cy, 70, hh, 22);
    drawShape(raster, pillar, mix(palette.top, palette.bottom, 0.4), 0.9, { x0: cx - 75, y0: cy - hh - 5, x1: cx + 75, y1: cy + hh + 5 });
    drawShape(raster, (x, y) => Math.abs(pillar(x, y)) - 1, palette.accent, 0.45, { x0: cx - 75, y0: cy - hh - 5, x1: cx + 75, y1: cy + hh + 5 });
    glow(raster, cx, cy - hh + 40, 160, i % 2 ? palette.second : palette.accent, palette.glowStrength * 1.2);
  }
  return raster;
}

type Motif = "network" | "agents" | "machines" | "memory" | "projects" | "wings" | "claws";

function motif(raster: Raster, kind: Motif, palette: Palette, seed: number): void {
  const { width, height } = raster;
  const random = seeded(seed);
  const cx = width * 0.68;
  const cy = height * 0.5;
  const unit = Math.min(width, height);
  const accent = palette.accent;
  switch (kind) {
    case "network":
    case "agents": {
      const nodes = Array.from({ length: kind === "agents" ? 9 : 14 }, (_, i) => {
        const angle = (i / (kind === "agents" ? 9 : 14)) * Math.PI * 2 + random() * 0.4;
        const r = unit * (0.16 + random() * 0.22);
        return [cx + Math.cos(angle) * r, cy + Math.sin(angle) * r] as const;
      });
      for (const [x, y] of nodes) drawShape(raster, sdf.segment(cx, cy, x, y, 2.4), palette.second, 0.5);
      for (let i = 0; i < nodes.length; i += 1) {
        const [ax, ay] = nodes[i];
        const [bx, by] = nodes[(i + 1) % nodes.length];
        drawShape(raster, sdf.segment(ax, ay, bx, by, 1.6), palette.line, 0.5);
      }
      for (const [x, y] of nodes) {
        glow(raster, x, y, unit * 0.06, accent, 0.5);
        drawShape(raster, sdf.circle(x, y, unit * 0.014), accent, 1, { x0: x - 40, y0: y - 40, x1: x + 40, y1: y + 40 });
      }
      glow(raster, cx, cy, unit * 0.2, accent, 0.55);
      drawShape(raster, sdf.ring(cx, cy, unit * 0.05, unit * 0.012), white, 0.9);
      break;
    }
    case "machines": {
      for (let i = 0; i < 5; i += 1) {
        const y = cy - unit * 0.28 + i * unit * 0.14;
        const rack = sdf.roundedRect(cx, y, unit * 0.3, unit * 0.05, 10);
        drawShape(raster, rack, mix(palette.top, palette.bottom, 0.6), 0.95);
        drawShape(raster, (x, yy) => Math.abs(rack(x, yy)) - 1, palette.line, 0.5);
        for (let led = 0; led < 4; led += 1) {
          const lx = cx - unit * 0.25 + led * unit * 0.03;
          drawShape(raster, sdf.circle(lx, y, unit * 0.007), led === i % 4 ? accent : palette.second, 1);
        }
        drawShape(raster, sdf.segment(cx - unit * 0.05, y, cx + unit * 0.26, y, 3), palette.line, 0.35);
      }
      glow(raster, cx, cy, unit * 0.45, accent, 0.25);
      break;
    }
    case "memory": {
      for (let i = 1; i <= 4; i += 1) drawShape(raster, sdf.ring(cx, cy, unit * 0.09 * i, 2), i % 2 ? palette.second : accent, 0.55);
      for (let i = 0; i < 12; i += 1) {
        const ring = 1 + (i % 4);
        const angle = random() * Math.PI * 2;
        const x = cx + Math.cos(angle) * unit * 0.09 * ring;
        const y = cy + Math.sin(angle) * unit * 0.09 * ring;
        glow(raster, x, y, unit * 0.04, accent, 0.6);
        drawShape(raster, sdf.circle(x, y, unit * 0.011), white, 0.95);
      }
      glow(raster, cx, cy, unit * 0.14, accent, 0.7);
      drawShape(raster, sdf.circle(cx, cy, unit * 0.035), accent, 1);
      break;
    }
    case "projects": {
      for (let i = 0; i < 4; i += 1) {
        const offset = i * unit * 0.05;
        const card = sdf.roundedRect(cx - offset, cy - offset, unit * 0.24, unit * 0.15, 16);
        drawShape(raster, card, mix(palette.top, palette.bottom, 0.3 + i * 0.1), 0.96);
        drawShape(raster, (x, y) => Math.abs(card(x, y)) - 1, i === 3 ? accent : palette.line, 0.6);
      }
      const fx = cx - unit * 0.15;
      const fy = cy - unit * 0.15;
      for (let line = 0; line < 3; line += 1) drawShape(raster, sdf.segment(fx - unit * 0.16, fy - unit * 0.05 + line * unit * 0.045, fx + unit * (0.08 - line * 0.05), fy - unit * 0.05 + line * unit * 0.045, 7), line ? palette.line : accent, 0.8);
      glow(raster, cx, cy, unit * 0.4, accent, 0.2);
      break;
    }
    case "wings": {
      for (let i = 0; i < 4; i += 1) {
        const spread = unit * (0.1 + i * 0.07);
        drawShape(raster, sdf.segment(cx - spread, cy - spread * 0.6, cx, cy + unit * 0.05, 10), i % 2 ? palette.second : accent, 0.85);
        drawShape(raster, sdf.segment(cx + spread, cy - spread * 0.6, cx, cy + unit * 0.05, 10), i % 2 ? palette.second : accent, 0.85);
      }
      glow(raster, cx, cy, unit * 0.3, accent, 0.35);
      break;
    }
    case "claws": {
      for (let i = 0; i < 3; i += 1) {
        const ox = cx + (i - 1) * unit * 0.1;
        drawShape(raster, sdf.arc(ox - unit * 0.08, cy, unit * 0.2, 16, -0.9, 0.7), i === 1 ? accent : palette.second, 0.9);
      }
      glow(raster, cx, cy, unit * 0.32, accent, 0.3);
      break;
    }
  }
}

function cardArt(kind: Motif, palette: Palette, seed: number, width: number, height: number): Raster {
  const raster = createRaster(width, height);
  backdrop(raster, palette, 0.35);
  grid(raster, palette, 48);
  motif(raster, kind, palette, seed);
  return raster;
}

function plate(raster: Raster, base: Rgb, edge: Rgb): void {
  const size = raster.width;
  const shape = sdf.roundedRect(size / 2, size / 2, size * 0.44, size * 0.44, size * 0.2);
  drawShape(raster, shape, (_x, y) => mix(mix(base, white, 0.1), base, y / size), 1);
  drawShape(raster, (x, y) => Math.abs(shape(x, y)) - size * 0.004, edge, 0.6);
}

export function drawMark(size = 1024): Raster {
  const raster = createRaster(size, size);
  const c = size / 2;
  plate(raster, graphite, hex("#2a3a2c"));
  glow(raster, c, c, size * 0.42, lime, 0.35);
  drawShape(raster, sdf.ring(c, c, size * 0.27, size * 0.055), (x, y) => mix(lime, cyan, smoothstep(-1, 1, (x - y) / size)), 1);
  drawShape(raster, sdf.ring(c, c, size * 0.13, size * 0.03), porcelain, 0.95);
  drawShape(raster, sdf.circle(c, c, size * 0.04), lime, 1);
  drawShape(raster, sdf.segment(c + size * 0.2, c - size * 0.2, c + size * 0.3, c - size * 0.3, size * 0.045), porcelain, 1);
  return raster;
}

type Glyph = (raster: Raster, c: number, s: number) => void;

const emblemGlyphs: Record<string, { base: string; glyph: Glyph }> = {
  "orvel-native": {
    base: "#101712",
    glyph: (r, c, s) => {
      drawShape(r, sdf.ring(c, c, s * 0.24, s * 0.06), lime);
      drawShape(r, sdf.circle(c, c, s * 0.07), lime);
    },
  },
  "agent-zero": {
    base: "#1b1430",
    glyph: (r, c, s) => {
      drawShape(r, sdf.ring(c, c, s * 0.22, s * 0.07), hex("#c4b5fd"));
      drawShape(r, sdf.segment(c - s * 0.16, c + s * 0.16, c + s * 0.16, c - s * 0.16, s * 0.05), hex("#c4b5fd"));
    },
  },
  claude: {
    base: "#2a1913",
    glyph: (r, c, s) => {
      for (let i = 0; i < 8; i += 1) {
        const a = (i * Math.PI) / 4;
        drawShape(r, sdf.segment(c, c, c + Math.cos(a) * s * 0.26, c + Math.sin(a) * s * 0.26, s * 0.07), hex("#f0a07f"));
      }
    },
  },
  codex: {
    base: "#0f1b2a",
    glyph: (r, c, s) => {
      const k = s * 0.18;
      const color = hex("#7fb4ff");
      drawShape(r, sdf.union(sdf.segment(c - k * 0.5, c - k, c - k * 1.5, c, s * 0.055), sdf.segment(c - k * 1.5, c, c - k * 0.5, c + k, s * 0.055)), color);
      drawShape(r, sdf.union(sdf.segment(c + k * 0.5, c - k, c + k * 1.5, c, s * 0.055), sdf.segment(c + k * 1.5, c, c + k * 0.5, c + k, s * 0.055)), color);
      drawShape(r, sdf.segment(c + k * 0.25, c - k * 1.1, c - k * 0.25, c + k * 1.1, s * 0.045), hex("#c7dcff"));
    },
  },
  "custom-runtime": {
    base: "#1a1d24",
    glyph: (r, c, s) => {
      const hexagon = sdf.polygon(c, c, s * 0.26, 6, Math.PI / 6);
      drawShape(r, (x, y) => Math.abs(hexagon(x, y)) - s * 0.03, hex("#d6dbe6"));
      drawShape(r, sdf.circle(c, c, s * 0.06), hex("#d6dbe6"));
    },
  },
  hermes: {
    base: "#22190a",
    glyph: (r, c, s) => {
      for (let i = 0; i < 3; i += 1) {
        const y = c - s * 0.12 + i * s * 0.12;
        drawShape(r, sdf.union(sdf.segment(c - s * 0.26, y - s * 0.08, c, y + s * 0.04, s * 0.05), sdf.segment(c + s * 0.26, y - s * 0.08, c, y + s * 0.04, s * 0.05)), gold);
      }
    },
  },
  openclaw: {
    base: "#2a0f12",
    glyph: (r, c, s) => {
      for (let i = -1; i <= 1; i += 1) drawShape(r, sdf.arc(c + i * s * 0.1 - s * 0.08, c, s * 0.2, s * 0.05, -1, 0.8), hex("#ff8a8a"));
    },
  },
  openhands: {
    base: "#0d2220",
    glyph: (r, c, s) => {
      drawShape(r, sdf.roundedRect(c, c + s * 0.1, s * 0.17, s * 0.13, s * 0.07), hex("#5eead4"));
      for (let i = 0; i < 4; i += 1) {
        const x = c - s * 0.12 + i * s * 0.08;
        drawShape(r, sdf.segment(x, c - s * 0.02, x, c - s * 0.22 + Math.abs(i - 1.5) * s * 0.04, s * 0.06), hex("#5eead4"));
      }
      drawShape(r, sdf.segment(c - s * 0.17, c + s * 0.08, c - s * 0.27, c - s * 0.04, s * 0.06), hex("#5eead4"));
    },
  },
};

function emblem(name: string): Raster {
  const size = 512;
  const raster = createRaster(size, size);
  const { base, glyph } = emblemGlyphs[name];
  plate(raster, hex(base), [0.35, 0.4, 0.38]);
  glow(raster, size / 2, size / 2, size * 0.36, [1, 1, 1], 0.08);
  glyph(raster, size / 2, size);
  return raster;
}

function portrait(): Raster {
  const width = 1024;
  const height = 1536;
  const raster = createRaster(width, height);
  fill(raster, (x, y) => mix(hex("#18231c"), hex("#050806"), smoothstep(0, 1, y * 0.8 + Math.abs(x - 0.5) * 0.6)));
  glow(raster, width * 0.5, height * 0.36, 620, lime, 0.22);
  glow(raster, width * 0.15, height * 0.9, 520, cyan, 0.16);
  const skin = (x: number, y: number): Rgb => mix(hex("#3b4a3f"), hex("#161f19"), smoothstep(0, 1, (x - width * 0.35) / (width * 0.4) * 0.6 + (y / height) * 0.4));
  drawShape(raster, sdf.roundedRect(width * 0.5, height * 0.86, width * 0.36, height * 0.22, 180), skin);
  drawShape(raster, sdf.roundedRect(width * 0.5, height * 0.63, width * 0.09, height * 0.08, 40), skin);
  drawShape(raster, sdf.circle(width * 0.5, height * 0.42, width * 0.19), skin);
  drawShape(raster, sdf.arc(width * 0.5, height * 0.42, width * 0.19, 10, -Math.PI * 0.95, -Math.PI * 0.15), lime, 0.8);
  drawShape(raster, sdf.roundedRect(width * 0.5, height * 0.42, width * 0.13, height * 0.012, 10), lime, 0.95);
  glow(raster, width * 0.5, height * 0.42, 180, lime, 0.25);
  drawShape(raster, sdf.ring(width * 0.5, height * 0.42, width * 0.3, 2), cyan, 0.35);
  return raster;
}

export interface ArtFile {
  path: string;
  bytes: Buffer;
}

// The full set, in the paths the page and the asset table use.
export function renderArtwork(): ArtFile[] {
  const files: ArtFile[] = [];
  const add = (path: string, bytes: Buffer) => files.push({ path, bytes });

  const mark = drawMark(1024);
  const markPng = encodePng(mark, true);
  add("orvel-os-logo.png", markPng);
  add("orvel-os-mark.png", markPng);
  add("favicon.ico", encodeIco([16, 32, 48].map((size) => ({ size, png: encodePng(downscale(drawMark(size * 8), size, size), true) }))));

  add("orvel-industrial-bg.png", encodePng(industrial(darkPalette, 11), false));
  add("orvel-industrial-bg-light.png", encodePng(industrial(lightPalette, 12), false));
  add("orvel-industrial-bg-dark-v2.png", encodePng(industrialV2(darkV2Palette, 13), false));
  add("orvel-industrial-bg-light-v2.png", encodePng(industrialV2(lightV2Palette, 14), false));
  add("orvel-card-surface.png", encodePng(surface(darkPalette, 21, 1254, 1254), false));
  add("orvel-card-surface-light.png", encodePng(surface(lightPalette, 22, 1536, 1024), false));
  add("orvel-card-surface-dark-v2.png", encodePng(surface(darkV2Palette, 23, 1536, 1024), false));
  add("orvel-card-surface-light-v2.png", encodePng(surface(lightV2Palette, 24, 1536, 1024), false));
  add("orvel-lab-bright-dark.png", encodePng(lab(darkPalette, 31), false));
  add("orvel-lab-porcelain-light.png", encodePng(lab(lightPalette, 32), false));

  const shared = encodePng(cardArt("network", darkPalette, 41, 1774, 887), false);
  for (const name of ["agents", "dashboards", "machines", "memory", "codex-cli", "agent-zero"]) add(`card-art/${name}.png`, shared);
  add("card-art/hermes.png", encodePng(cardArt("wings", darkPalette, 42, 1254, 1254), false));
  add("card-art/openclaw.png", encodePng(cardArt("claws", darkPalette, 43, 1254, 1254), false));
  const variants: [Motif, string, number, number][] = [
    ["agents", "agents", 1536, 1024],
    ["machines", "machines", 1672, 941],
    ["memory", "memory", 1774, 887],
    ["projects", "projects", 1536, 1024],
  ];
  variants.forEach(([kind, name, width, height], index) => {
    add(`card-art/${name}-dark.png`, encodePng(cardArt(kind, darkPalette, 50 + index, width, height), false));
    add(`card-art/${name}-light.png`, encodePng(cardArt(kind, lightPalette, 60 + index, width, height), false));
  });

  for (const name of Object.keys(emblemGlyphs)) add(`runtime-art/${name}.png`, encodePng(emblem(name), true));
  add("quarn-core-portrait.jpg", encodeJpeg(portrait()));
  return files;
}
