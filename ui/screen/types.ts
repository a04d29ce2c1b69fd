// The screen's layouts, scenes and saved components as stored and exchanged in files.

export const WIDGET_TYPES = [
  'clock',
  'analogclock',
  'countdown',
  'cpu',
  'mem',
  'net',
  'disk',
  'swap',
  'uptime',
  'cpufreq',
  'cputemp',
  'gpuusage',
  'gputemp',
  'gpumem',
  'gpuclock',
  'memfreq',
  'gpupower',
  'gpufan',
  'percpu',
  'graph',
  'layer',
  'text',
  'nowplaying',
  'audio',
  'mirror',
  'media',
  'image',
  'rect',
  'script',
  'stats',
  'test',
] as const;

export type WidgetType = (typeof WIDGET_TYPES)[number];

export const SIMPLE_CONTENTS = ['test', 'clock', 'stats', 'text', 'audio', 'mirror', 'media'] as const;
export type SimpleContent = (typeof SIMPLE_CONTENTS)[number];

export type Fit = 'contain' | 'cover' | 'stretch';
export type VizStyle = 'bars' | 'wave' | 'mirror' | 'dots';
export type TileForm = 'bar' | 'num' | 'ring';
export type GraphMetric = 'cpu' | 'mem' | 'gpu' | 'gputemp' | 'cputemp';

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface WidgetStyle {
  fg?: string;
  accent?: string;
  bg?: string;
  sub?: string;
  opacity?: number;
  radius?: number;
  stroke?: string;
  strokeWidth?: number;
}

export interface WidgetConfig {
  h24?: boolean;
  showSeconds?: boolean;
  showDate?: boolean;
  display?: TileForm;
  metric?: GraphMetric;
  target?: string;
  text?: string;
  scroll?: boolean;
  vizStyle?: VizStyle;
  vizGain?: number;
  vizRange?: number;
  vizDecay?: number;
  mediaSrc?: string;
  fit?: Fit;
  src?: string;
  script?: string;
  scriptParams?: Record<string, unknown>;
  keepAspect?: boolean;
}

export interface Widget {
  id: string;
  type: string;
  rect: Rect;
  z: number;
  config?: WidgetConfig;
  style?: WidgetStyle;
}

export interface Layout {
  version: 1;
  background: string;
  widgets: Widget[];
}

export interface Scene {
  id: string;
  name: string;
  layout: Layout;
}

export interface SavedComponent {
  id: string;
  name: string;
  type: string;
  w: number;
  h: number;
  config: WidgetConfig;
  style: WidgetStyle;
}
