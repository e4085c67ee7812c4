// Five arc segments around a core ring, a centre dot and a tick toward the upper right.
const arcs = [0, 1, 2, 3, 4].map((index) => {
  const radius = 9.25;
  const start = ((index * 72 + 8) * Math.PI) / 180;
  const end = ((index * 72 + 60) * Math.PI) / 180;
  const point = (angle: number) => `${(12 + radius * Math.cos(angle)).toFixed(2)} ${(12 + radius * Math.sin(angle)).toFixed(2)}`;
  return `M ${point(start)} A ${radius} ${radius} 0 0 1 ${point(end)}`;
});

export function PellionNavIcon({ size = 19, strokeWidth = 1.9 }: { size?: number; strokeWidth?: number }) {
  return (
    <svg
      className="pellion-nav-icon"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      aria-hidden="true"
    >
      {arcs.map((path) => (
        <path key={path} d={path} />
      ))}
      <circle cx="12" cy="12" r="5.35" />
      <circle cx="12" cy="12" r="1.7" fill="currentColor" stroke="none" />
      <path d="M 16.2 7.8 L 18.4 5.6" />
    </svg>
  );
}
