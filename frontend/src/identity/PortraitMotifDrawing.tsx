import type { PortraitMotif } from "./portraitRules";

// Each motif is a few strokes inside the 100 x 100 box, centred on (50, 50).
export function PortraitMotifDrawing({ motif }: { motif: PortraitMotif }) {
  switch (motif) {
    case "orbit":
      return (
        <g>
          <ellipse cx="50" cy="50" rx="22" ry="9" />
          <ellipse cx="50" cy="50" rx="9" ry="22" />
          <circle cx="50" cy="50" r="4" className="portrait-motif-fill" />
        </g>
      );
    case "forge":
      return (
        <g>
          <path d="M32 60 L68 60 L62 68 L38 68 Z" />
          <path d="M44 60 L44 40 L56 32 L56 60" />
          <path d="M50 26 L50 20 M42 28 L38 23 M58 28 L62 23" />
        </g>
      );
    case "shield":
      return (
        <g>
          <path d="M50 26 L70 34 L68 54 C66 64 58 70 50 74 C42 70 34 64 32 54 L30 34 Z" />
          <path d="M41 50 L48 57 L60 43" />
        </g>
      );
    case "wave":
      return (
        <g>
          <path d="M26 50 C32 38 38 38 44 50 S56 62 62 50 S70 38 74 50" />
          <path d="M30 60 C36 54 42 54 48 60 S60 66 70 60" className="portrait-motif-soft" />
        </g>
      );
    case "layers":
      return (
        <g>
          <path d="M50 30 L72 40 L50 50 L28 40 Z" />
          <path d="M28 50 L50 60 L72 50" />
          <path d="M28 60 L50 70 L72 60" />
        </g>
      );
    case "lens":
      return (
        <g>
          <circle cx="46" cy="46" r="14" />
          <path d="M56 56 L70 70" />
          <circle cx="42" cy="42" r="3" className="portrait-motif-fill" />
        </g>
      );
    case "network":
      return (
        <g>
          <path d="M50 30 L32 62 L68 62 Z" />
          <circle cx="50" cy="30" r="5" className="portrait-motif-fill" />
          <circle cx="32" cy="62" r="5" className="portrait-motif-fill" />
          <circle cx="68" cy="62" r="5" className="portrait-motif-fill" />
          <circle cx="50" cy="52" r="3" className="portrait-motif-fill" />
        </g>
      );
    case "archive":
      return (
        <g>
          <rect x="30" y="32" width="40" height="10" rx="2" />
          <path d="M33 42 L33 68 L67 68 L67 42" />
          <path d="M44 52 L56 52" />
        </g>
      );
  }
}
