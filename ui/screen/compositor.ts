// Composes a layout into the 284 × 76 canvas: background, then the widgets by ascending z, each
// clipped to its rect and drawn in a 284 × 76 space squeezed into it.
import { SCREEN_H, SCREEN_W } from './packets';
import type { Layout, Widget } from './types';
import { drawWidget, setFill, type Ctx, type FrameData, type WidgetMemory } from './widgets';

export interface ComposeResult {
  /** Widgets that threw this frame, by id, with the message. */
  errors: Map<string, string>;
  /** Whether a text widget was drawn (the scroll offset advances then). */
  hasText: boolean;
}

export function newWidgetMemory(): WidgetMemory {
  return { graphs: new Map(), viz: new Map() };
}

/** Drawing order: ascending z, layout order for equal z. */
export function drawOrder(widgets: readonly Widget[]): Widget[] {
  return widgets
    .map((w, i) => ({ w, i }))
    .sort((a, b) => a.w.z - b.w.z || a.i - b.i)
    .map((e) => e.w);
}

export function composeLayout(
  ctx: Ctx,
  layout: Layout,
  data: FrameData,
  memory: WidgetMemory,
  sceneKey: string,
): ComposeResult {
  const errors = new Map<string, string>();
  let hasText = false;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
  setFill(ctx, layout.background, '#000000');
  ctx.fillRect(0, 0, SCREEN_W, SCREEN_H);
  for (const w of drawOrder(layout.widgets)) {
    const { x, y, w: W, h: H } = w.rect;
    if (!(W > 0 && H > 0)) continue;
    if (w.type === 'text') hasText = true;
    ctx.save();
    // One widget's fault (a bad picture, a script's bitmap gone) must not cost the others their frame.
    try {
      ctx.beginPath();
      ctx.rect(x, y, W, H);
      ctx.clip();
      ctx.translate(x, y);
      ctx.scale(W / SCREEN_W, H / SCREEN_H);
      drawWidget(ctx, w, { W, H, key: `${sceneKey}/${w.id}`, data, memory });
    } catch (e) {
      errors.set(w.id, e instanceof Error ? e.message : String(e));
    } finally {
      ctx.restore();
    }
  }
  return { errors, hasText };
}
