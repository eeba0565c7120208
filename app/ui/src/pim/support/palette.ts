// The colours a calendar or address book can take, in the order new ones are given them.
export interface PaletteColour {
  key: string;
  name: string;
  color: string;
}

export const PALETTE: readonly PaletteColour[] = [
  { key: "blue", name: "Blue", color: "#0f6cbd" },
  { key: "green", name: "Green", color: "#107c10" },
  { key: "orange", name: "Orange", color: "#ca5010" },
  { key: "purple", name: "Purple", color: "#8764b8" },
  { key: "teal", name: "Teal", color: "#038387" },
  { key: "pink", name: "Pink", color: "#c239b3" },
  { key: "red", name: "Red", color: "#d13438" },
  { key: "gold", name: "Gold", color: "#c19c00" },
  { key: "gray", name: "Gray", color: "#69797e" },
  { key: "brown", name: "Brown", color: "#8e562e" },
];

export function paletteColour(key: string): PaletteColour {
  return PALETTE.find((p) => p.key === key) ?? PALETTE[0];
}
