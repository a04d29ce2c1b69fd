// Key positions of the pictures, in the units of each picture's canvas.
import type { ProductCapabilities } from '../../services/products';

export interface KeyPlace {
  index: number;
  x: number;
  y: number;
  w: number;
  h: number;
  side: boolean;
}

// Orlo: 64 keys in five rows (widths in key units, each row 16 units wide), key index in row order.
const ORLO_ROWS: number[][] = [
  [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2],
  [1.5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1.5],
  [1.75, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2.25],
  [2.25, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1.75, 1, 1],
  [1.5, 1.5, 1.5, 7.5, 2, 2],
];
const ORLO = { width: 850, height: 310, rowsY: [20, 74, 128, 182, 236], keyH: 50, gap: 4, x0: 20 };

function orlo(): { width: number; height: number; keys: KeyPlace[] } {
  const keys: KeyPlace[] = [];
  const span = ORLO.width - 2 * ORLO.x0;
  ORLO_ROWS.forEach((row, r) => {
    const unit = (span - (row.length - 1) * ORLO.gap) / 16;
    let x = ORLO.x0;
    for (const w of row) {
      keys.push({ index: keys.length, x, y: ORLO.rowsY[r] ?? 0, w: w * unit, h: ORLO.keyH, side: false });
      x += w * unit + ORLO.gap;
    }
  });
  return { width: ORLO.width, height: ORLO.height, keys };
}

export interface Picture {
  width: number;
  height: number;
  keys: KeyPlace[];
  /** The V3's screen area and knob, in canvas units. */
  screen?: { x: number; y: number; w: number; h: number };
  knob?: { x: number; y: number; d: number };
}

const PAD = 20;
const KEY = 84;
const GAP = 10;
const SIDE = 44;
const SIDE_GAP = 16;

// The V3: the screen centred over its row of seven keys, the knob to the right, level with the middle.
function withScreen(caps: ProductCapabilities, main: number): Picture {
  const size = 72;
  const rowW = main * size + (main - 1) * GAP;
  const screenW = caps.screen?.width ?? 284;
  const screenH = caps.screen?.height ?? 76;
  const keysY = PAD + screenH + 16;
  const height = keysY + size + PAD;
  const knobD = 96;
  const keys = Array.from({ length: main }, (_, i) => ({
    index: i,
    x: PAD + i * (size + GAP),
    y: keysY,
    w: size,
    h: size,
    side: false,
  }));
  return {
    width: PAD + rowW + 32 + knobD + PAD,
    height,
    keys,
    screen: { x: PAD + (rowW - screenW) / 2, y: PAD, w: screenW, h: screenH },
    knob: caps.hasEncoder ? { x: PAD + rowW + 32, y: (height - knobD) / 2, d: knobD } : undefined,
  };
}

/** The picture of a model: the Orlo's rows, the V3 with screen and knob, else main keys in a row and the
 *  side keys (V2 SE) centred under them. */
export function keyboardRows(caps: ProductCapabilities, total: number): Picture {
  if (caps.keyCount === 64) return orlo();
  const main = Math.min(caps.keyCount, total);
  if (caps.screen) return withScreen(caps, main);
  const side = Math.max(0, total - main);
  const mainW = main * KEY + (main - 1) * GAP;
  const sideW = side > 0 ? side * SIDE + (side - 1) * SIDE_GAP : 0;
  const inner = Math.max(mainW, sideW);
  const keys: KeyPlace[] = [];
  const x0 = PAD + (inner - mainW) / 2;
  for (let i = 0; i < main; i++) keys.push({ index: i, x: x0 + i * (KEY + GAP), y: PAD, w: KEY, h: KEY, side: false });
  const s0 = PAD + (inner - sideW) / 2;
  for (let i = 0; i < side; i++)
    keys.push({
      index: main + i,
      x: s0 + i * (SIDE + SIDE_GAP),
      y: PAD + KEY + SIDE_GAP,
      w: SIDE,
      h: SIDE,
      side: true,
    });
  const height = PAD + KEY + (side ? SIDE_GAP + SIDE : 0) + PAD;
  return { width: inner + 2 * PAD, height, keys };
}
