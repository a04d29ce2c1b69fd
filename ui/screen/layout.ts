// Layout edits and the scene and component files: ids that cannot collide, and imports that
// accept only widgets the compositor can draw.
import { SCREEN_H, SCREEN_W } from './packets';
import { WIDGET_TYPES, type Layout, type SavedComponent, type Scene, type Widget, type WidgetType } from './types';

export const SCENE_FORMAT = 'veltrix-screen-scene';
export const COMPONENT_FORMAT = 'veltrix-screen-component';
export const MIN_VISIBLE = 8;
export const MAX_SIDE = 4096;
export const NEW_WIDGET = { x: 12, y: 12, w: 130, h: 44 };
export const NEW_RECT_W = 100;

const KNOWN = new Set<string>(WIDGET_TYPES);

export function randomSuffix(): string {
  return Math.random().toString(36).slice(2, 8).padEnd(6, '0');
}

let counter = 0;

/** "type-counter-count" as the editor names widgets, with a random tail: ids from other sessions, duplicates and imports never collide. */
export function newWidgetId(type: string, count: number): string {
  counter++;
  return `${type}-${counter}-${count}-${randomSuffix()}`;
}

export function newSceneId(): string {
  return typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function'
    ? crypto.randomUUID()
    : `scene-${randomSuffix()}${randomSuffix()}`;
}

export function emptyLayout(background = '#000000'): Layout {
  return { version: 1, background, widgets: [] };
}

export function topZ(widgets: readonly Widget[]): number {
  return widgets.reduce((m, w) => Math.max(m, w.z), -1) + 1;
}

export function cloneLayout(l: Layout): Layout {
  return JSON.parse(JSON.stringify(l)) as Layout;
}

/** A copy of the layout with every widget under a new id. */
export function reId(l: Layout): Layout {
  const copy = cloneLayout(l);
  copy.widgets = copy.widgets.map((w, i) => ({ ...w, id: newWidgetId(w.type, i) }));
  return copy;
}

export function addWidget(l: Layout, type: WidgetType): { layout: Layout; id: string } {
  const id = newWidgetId(type, l.widgets.length);
  const w: Widget = {
    id,
    type,
    rect: { ...NEW_WIDGET, w: type === 'rect' ? NEW_RECT_W : NEW_WIDGET.w },
    z: topZ(l.widgets),
  };
  return { layout: { ...l, widgets: [...l.widgets, w] }, id };
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** A widget from a file, or null when the compositor could not draw it. */
export function validWidget(raw: unknown): Widget | null {
  if (!isObject(raw) || typeof raw.type !== 'string' || !KNOWN.has(raw.type) || !isObject(raw.rect)) return null;
  const r = raw.rect;
  const nums = [r.x, r.y, r.w, r.h];
  if (!nums.every((n) => typeof n === 'number' && Number.isFinite(n))) return null;
  if (typeof raw.z !== 'number' || !Number.isInteger(raw.z)) return null;
  if (raw.config !== undefined && !isObject(raw.config)) return null;
  if (raw.style !== undefined && !isObject(raw.style)) return null;
  const w = clamp(Math.round(r.w as number), MIN_VISIBLE, MAX_SIDE);
  const h = clamp(Math.round(r.h as number), MIN_VISIBLE, MAX_SIDE);
  const widget: Widget = {
    id: '',
    type: raw.type,
    rect: {
      x: clamp(Math.round(r.x as number), MIN_VISIBLE - w, SCREEN_W - MIN_VISIBLE),
      y: clamp(Math.round(r.y as number), MIN_VISIBLE - h, SCREEN_H - MIN_VISIBLE),
      w,
      h,
    },
    z: raw.z,
  };
  if (raw.config) widget.config = structuredCloneJson(raw.config);
  if (raw.style) widget.style = structuredCloneJson(raw.style);
  return widget;
}

function structuredCloneJson<T>(v: T): T {
  return JSON.parse(JSON.stringify(v)) as T;
}

export type ImportError = 'format';

/** A scene file → name and layout (new ids), or an error; a single bad widget rejects the file. */
export function parseSceneFile(text: string): { name: string | null; layout: Layout } | ImportError {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return 'format';
  }
  if (!isObject(raw) || raw.format !== SCENE_FORMAT || !isObject(raw.layout) || !Array.isArray(raw.layout.widgets))
    return 'format';
  const widgets: Widget[] = [];
  for (const [i, w] of raw.layout.widgets.entries()) {
    const ok = validWidget(w);
    if (!ok) return 'format';
    widgets.push({ ...ok, id: newWidgetId(ok.type, i) });
  }
  const bg = raw.layout.background;
  return {
    name: typeof raw.name === 'string' && raw.name.trim() ? raw.name : null,
    layout: { version: 1, background: typeof bg === 'string' && bg ? bg : '#000000', widgets },
  };
}

export function sceneFile(scene: Scene): string {
  return JSON.stringify({ format: SCENE_FORMAT, version: 1, name: scene.name, layout: scene.layout }, null, 2);
}

export function componentFile(c: SavedComponent): string {
  return JSON.stringify(
    {
      format: COMPONENT_FORMAT,
      version: 1,
      name: c.name,
      type: c.type,
      w: c.w,
      h: c.h,
      config: c.config,
      style: c.style,
    },
    null,
    2,
  );
}

export function parseComponentFile(text: string): Omit<SavedComponent, 'id'> | ImportError {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return 'format';
  }
  if (!isObject(raw) || raw.format !== COMPONENT_FORMAT || typeof raw.type !== 'string') return 'format';
  if (!KNOWN.has(raw.type)) return 'format';
  const size = (v: unknown, d: number) =>
    typeof v === 'number' && Number.isFinite(v) && v > 0 ? clamp(Math.round(v), MIN_VISIBLE, MAX_SIDE) : d;
  return {
    name: typeof raw.name === 'string' && raw.name ? raw.name : raw.type,
    type: raw.type,
    w: size(raw.w, NEW_WIDGET.w),
    h: size(raw.h, NEW_WIDGET.h),
    config: isObject(raw.config) ? structuredCloneJson(raw.config) : {},
    style: isObject(raw.style) ? structuredCloneJson(raw.style) : {},
  };
}

// ---- editor geometry ----

/** Guides a moving widget snaps to: the screen's edges and centre lines and the other widgets'. */
export function guides(widgets: readonly Widget[], exceptId: string): { xs: number[]; ys: number[] } {
  const xs = [0, SCREEN_W / 2, SCREEN_W];
  const ys = [0, SCREEN_H / 2, SCREEN_H];
  for (const w of widgets) {
    if (w.id === exceptId) continue;
    xs.push(w.rect.x, w.rect.x + w.rect.w / 2, w.rect.x + w.rect.w);
    ys.push(w.rect.y, w.rect.y + w.rect.h / 2, w.rect.y + w.rect.h);
  }
  return { xs, ys };
}

export const SNAP_PX = 4;

function nearest(v: number, lines: readonly number[]): number | null {
  let best: number | null = null;
  for (const l of lines)
    if (Math.abs(l - v) <= SNAP_PX && (best === null || Math.abs(l - v) < Math.abs(best - v))) best = l;
  return best;
}

/** Snaps a moved start (left or top) by its start edge, then end edge, then centre. */
export function snapMove(start: number, size: number, lines: readonly number[]): number {
  const a = nearest(start, lines);
  if (a !== null) return a;
  const b = nearest(start + size, lines);
  if (b !== null) return b - size;
  const c = nearest(start + size / 2, lines);
  return c !== null ? c - size / 2 : start;
}

export function clampMove(x: number, y: number, w: number, h: number): { x: number; y: number } {
  return {
    x: Math.round(clamp(x, MIN_VISIBLE - w, SCREEN_W - MIN_VISIBLE)),
    y: Math.round(clamp(y, MIN_VISIBLE - h, SCREEN_H - MIN_VISIBLE)),
  };
}

export function snapEdge(v: number, lines: readonly number[]): number {
  return nearest(v, lines) ?? v;
}
