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

/** The picture of a model: the Orlo's rows, else main keys in a row (the V3 leaves room for knob and screen). */
export function keyboardRows(caps: ProductCapabilities, total: number) {
  if (caps.keyCount === 64) return orlo();
  const main = Math.min(caps.keyCount, total);
  const side = Math.max(0, total - main);
  const width = caps.hasEncoder || caps.screen ? 720 : Math.max(360, main * 96 + 40);
  const rowW = caps.hasEncoder || caps.screen ? 420 : width - 40;
  const size = Math.min(84, (rowW - (main - 1) * 10) / Math.max(1, main));
  const keys: KeyPlace[] = [];
  for (let i = 0; i < main; i++) keys.push({ index: i, x: 20 + i * (size + 10), y: 40, w: size, h: size, side: false });
  for (let i = 0; i < side; i++)
    keys.push({ index: main + i, x: 20 + i * 60, y: 40 + size + 24, w: 44, h: 44, side: true });
  const height = 40 + size + (side ? 24 + 44 : 0) + 40;
  return { width, height: caps.screen ? Math.max(height, 170) : height, keys };
}
