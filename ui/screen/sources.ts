// Media and picture sources shared per file: read once through the host, at most 10 alive,
// released when no widget refers to them. Files are size-capped before decoding.
import { hostIpc } from '../src/host/ipc';
import { decodeGif, gifFrameAt, type GifFrames } from './gif';
import type { Picture } from './widgets';

export const MAX_SOURCES = 10;
export const MAX_VIDEO_BYTES = 256 * 1024 * 1024;
export const MAX_PICTURE_BYTES = 32 * 1024 * 1024;

export type SourceKind = 'video' | 'gif' | 'image';

export function kindOf(path: string): { kind: SourceKind; mime: string } | null {
  const ext = /\.([a-z0-9]+)$/i.exec(path)?.[1]?.toLowerCase() ?? '';
  if (ext === 'mp4' || ext === 'm4v') return { kind: 'video', mime: 'video/mp4' };
  if (['webm', 'mkv', 'mov', 'avi'].includes(ext)) return { kind: 'video', mime: `video/${ext}` };
  if (ext === 'gif') return { kind: 'gif', mime: 'image/gif' };
  if (['png', 'jpg', 'jpeg', 'webp', 'bmp'].includes(ext))
    return { kind: 'image', mime: `image/${ext === 'jpg' ? 'jpeg' : ext}` };
  return null;
}

/** Error codes; the view turns them into texts. */
export type SourceError = 'too-large' | 'gif-no-frames' | 'image-failed' | 'unsupported' | 'read-failed';

interface Entry {
  path: string;
  state: 'loading' | 'ready' | 'error';
  error: SourceError | null;
  loadedAt: number;
  picture: Picture | null;
  gif: GifFrames | null;
  video: HTMLVideoElement | null;
  url: string | null;
}

export class SourcePool {
  private entries = new Map<string, Entry>();
  private videosPlaying = true;

  constructor(private readonly readBytes = defaultRead) {}

  /** The current frame of a file, starting its load on first use. */
  frame(path: string | undefined, now: number): Picture | null {
    if (!path) return null;
    let e = this.entries.get(path);
    if (!e) {
      if (this.entries.size >= MAX_SOURCES) return null;
      e = { path, state: 'loading', error: null, loadedAt: now, picture: null, gif: null, video: null, url: null };
      this.entries.set(path, e);
      void this.load(e);
      return null;
    }
    if (e.state !== 'ready') return null;
    if (e.gif) {
      const i = gifFrameAt(e.gif.delays, e.gif.total, now - e.loadedAt);
      const f = e.gif.frames[i];
      return f ? { source: f, width: e.gif.width, height: e.gif.height } : null;
    }
    if (e.video) {
      const v = e.video;
      return v.readyState >= 2 && v.videoWidth > 0 ? { source: v, width: v.videoWidth, height: v.videoHeight } : null;
    }
    return e.picture;
  }

  error(path: string | undefined): SourceError | null {
    return path ? (this.entries.get(path)?.error ?? null) : null;
  }

  /** Releases every source not in `used`. */
  retain(used: ReadonlySet<string>): void {
    for (const [path, e] of this.entries) {
      if (used.has(path)) continue;
      this.release(e);
      this.entries.delete(path);
    }
  }

  setVideosPlaying(on: boolean): void {
    this.videosPlaying = on;
    for (const e of this.entries.values()) {
      if (!e.video) continue;
      if (on) void e.video.play().catch(() => undefined);
      else e.video.pause();
    }
  }

  /** The natural size of a loaded file (for keeping aspect), or null. */
  naturalSize(path: string | undefined): { width: number; height: number } | null {
    const p = this.frame(path, performance.now());
    return p ? { width: p.width, height: p.height } : null;
  }

  private release(e: Entry): void {
    if (e.video) {
      e.video.pause();
      e.video.removeAttribute('src');
      e.video.load();
    }
    if (e.url) URL.revokeObjectURL(e.url);
    const pic = e.picture?.source;
    if (pic && typeof (pic as ImageBitmap).close === 'function') (pic as ImageBitmap).close();
  }

  private async load(e: Entry): Promise<void> {
    const type = kindOf(e.path);
    const fail = (error: SourceError) => {
      e.state = 'error';
      e.error = error;
    };
    if (!type) return fail('unsupported');
    let bytes: Uint8Array;
    try {
      bytes = await this.readBytes(e.path);
    } catch {
      return fail('read-failed');
    }
    if (bytes.length > (type.kind === 'video' ? MAX_VIDEO_BYTES : MAX_PICTURE_BYTES)) return fail('too-large');
    if (this.entries.get(e.path) !== e) return;
    e.loadedAt = performance.now();
    if (type.kind === 'gif') {
      try {
        e.gif = decodeGif(bytes);
        e.state = 'ready';
        return;
      } catch (err) {
        if (err instanceof Error && err.message === 'no-frames') return fail('gif-no-frames');
        // Frame decoding failed: show it as a still picture.
      }
    }
    const blob = new Blob([bytes as BlobPart], { type: type.mime });
    if (type.kind === 'video') {
      const v = document.createElement('video');
      v.muted = true;
      v.loop = true;
      v.playsInline = true;
      v.width = 320;
      v.height = 240;
      e.url = URL.createObjectURL(blob);
      v.src = e.url;
      e.video = v;
      e.state = 'ready';
      if (this.videosPlaying) void v.play().catch(() => undefined);
      return;
    }
    try {
      const bmp = await createImageBitmap(blob, { imageOrientation: 'from-image' });
      if (this.entries.get(e.path) !== e) return bmp.close();
      e.picture = { source: bmp, width: bmp.width, height: bmp.height };
      e.state = 'ready';
    } catch {
      fail('image-failed');
    }
  }
}

async function defaultRead(path: string): Promise<Uint8Array> {
  const ipc = hostIpc();
  if (!ipc) throw new Error('no host');
  return ipc.invokeBytes('read_file_bytes', { path });
}
