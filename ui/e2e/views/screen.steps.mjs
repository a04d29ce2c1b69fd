// The V3's secondary screen against the simulated keypad: a streamed frame lands in the keypad's
// framebuffer byte for byte, golden scenes render the same pixels in this engine, and an uploaded
// LCD picture reads back unchanged. Prints the stream's figures.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { cpuSeconds, webProcess } from './ui-actions.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const GOLDEN = join(dirname(fileURLToPath(import.meta.url)), 'screen-golden.json');

const STATIC_SCENE = {
  format: 'veltrix-screen-scene',
  version: 1,
  name: 'e2e',
  layout: {
    version: 1,
    background: '#102030',
    widgets: [
      {
        id: 'a',
        type: 'rect',
        rect: { x: 4, y: 4, w: 120, h: 30 },
        z: 0,
        style: { bg: '#ff0000', stroke: '#ffffff', strokeWidth: 2 },
      },
      {
        id: 'b',
        type: 'text',
        rect: { x: 0, y: 36, w: 284, h: 40 },
        z: 1,
        config: { text: 'Veltrix 屏幕', scroll: false },
      },
      { id: 'c', type: 'layer', rect: { x: 150, y: 0, w: 130, h: 44 }, z: 2 },
    ],
  },
};

// Scenes rendered with the pinned fonts (monospace and the CJK sans) and compared pixel for pixel.
const GOLDEN_SCENES = {
  text: STATIC_SCENE.layout,
  placeholders: {
    version: 1,
    background: '#000000',
    widgets: [
      { id: 'm', type: 'mirror', rect: { x: 0, y: 0, w: 142, h: 38 }, z: 0 },
      { id: 'n', type: 'media', rect: { x: 142, y: 0, w: 142, h: 38 }, z: 0 },
      {
        id: 'o',
        type: 'countdown',
        rect: { x: 0, y: 38, w: 284, h: 38 },
        z: 0,
        config: { target: '2000-01-01T00:00' },
      },
    ],
  },
};

export default async function screenSteps({ wd, step, shot, invokeWith }) {
  const list = await wd.execAsync(invokeWith('demo_list', {}));
  const v3 = Array.isArray(list) ? list.find((d) => d.model === 'v3')?.serialNumber : null;
  if (!v3) return;
  const hash = await wd.exec('return location.hash;');
  const m = /^#\/v3\/([^/]+)\//.exec(hash);
  if (!m) throw new Error(`not on a V3 view: ${hash}`);
  const id = decodeURIComponent(m[1]);
  const figure = (s) => console.log(`figure ${s}`);

  async function until(what, js, timeoutMs = 15000) {
    return wd.waitFor(what, js, timeoutMs);
  }
  const clickTestid = (testid) =>
    until(
      `[data-testid=${testid}] enabled`,
      `const e = document.querySelector('[data-testid=${testid}]'); if (!e || e.disabled) return null; e.click(); return true;`,
    );
  const screenBytes = () =>
    wd.execAsync(
      `const done = arguments[arguments.length - 1];
       window.__VELTRIX_IPC__.invoke('demo_keypad_screen', { serialNumber: ${JSON.stringify(v3)} }).then((b) => {
         let s = ''; const u = new Uint8Array(b); for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode(...u.subarray(i, i + 32768));
         done(btoa(s));
       }, (e) => done('error: ' + e));`,
    );
  /** The simulated screen's decoder counts: packets, whole bands and refused packets by kind. */
  const decoderCounts = async () => {
    const st = await wd.execAsync(invokeWith('demo_keypad_state', { serialNumber: v3 }));
    if (!st?.screen) throw new Error(`demo_keypad_state has no screen counts: ${JSON.stringify(st)?.slice(0, 200)}`);
    return st.screen;
  };
  const expectCleanStream = async (when) => {
    const c = await decoderCounts();
    const bad = Object.entries(c.errors).filter(([, n]) => n !== 0);
    if (bad.length) throw new Error(`${when}: the keypad refused packets: ${JSON.stringify(c.errors)}`);
    if (c.bands === 0) throw new Error(`${when}: the keypad took no band`);
    return c;
  };
  const probe = () =>
    wd.exec(
      'const p = window.__veltrixScreenProbe?.(); return p ? { lastFrame: p.lastFrame, failures: p.failures } : null;',
    );
  await step('screen: the view opens on the V3', async () => {
    // What the page costs before the screen view and its stream: the base the figures add to.
    const pid = webProcess();
    if (pid) {
      const c0 = cpuSeconds(pid);
      const w0 = Date.now();
      await sleep(3000);
      const cpu = ((cpuSeconds(pid) - c0) / ((Date.now() - w0) / 1000)) * 100;
      figure(
        `screen baseline: web process CPU ${cpu.toFixed(1)}% of a core on ${await wd.exec('return location.hash;')}, no screen stream`,
      );
    }
    await wd.exec(`location.hash = ${JSON.stringify(`#/v3/${encodeURIComponent(id)}/screen`)}; return true;`);
    await until('the screen view', `return document.querySelector('[data-testid=screen-view]') !== null;`);
    await until(
      'the stored picture queried',
      `return !/未查询|not queried/.test(document.querySelector('[data-testid=lcd-state]')?.textContent ?? '（未查询）') || null;`,
    );
    await shot('screen-simple');
  });

  await step('screen: a streamed frame equals the keypad framebuffer byte for byte', async () => {
    await wd.exec(
      `const f = new File([arguments[0]], 'e2e.json', { type: 'application/json' });
       // A profile left in advanced mode by an earlier run shows the editor already.
       document.querySelector('[data-testid=enter-advanced]')?.click(); return true;`,
      JSON.stringify(STATIC_SCENE),
    );
    await until('the editor', `return document.querySelector('[data-testid=screen-editor]') !== null;`);
    await wd.exec(
      `const input = document.querySelector('[data-testid=screen-editor] .scenes input[type=file]');
       const dt = new DataTransfer(); dt.items.add(new File([arguments[0]], 'e2e.json', { type: 'application/json' }));
       input.files = dt.files; input.dispatchEvent(new Event('change')); return true;`,
      JSON.stringify(STATIC_SCENE),
    );
    await until(
      'the imported scene',
      `return [...document.querySelectorAll('[data-testid=scene-select] option')].some((o) => o.selected && o.textContent === 'e2e') || null;`,
    );
    await clickTestid('stream-toggle');
    await until(
      'streaming',
      `return /[1-9]/.test(document.querySelector('[data-testid=stream-fps]')?.textContent ?? '') || null;`,
    );
    // A whole frame goes at the start and every 1500 ms.
    await sleep(2000);
    const page = await probe();
    const device = await screenBytes();
    if (!page?.lastFrame) throw new Error('no composed frame');
    if (typeof device !== 'string' || device.startsWith('error:')) throw new Error(`demo_keypad_screen: ${device}`);
    if (page.lastFrame !== device) {
      const a = Buffer.from(page.lastFrame, 'base64');
      const b = Buffer.from(device, 'base64');
      let first = -1;
      for (let i = 0; i < a.length; i++)
        if (a[i] !== b[i]) {
          first = i;
          break;
        }
      throw new Error(
        `framebuffer differs from the composed frame (first at byte ${first}, row ${Math.floor(first / 568)})`,
      );
    }
    const c = await expectCleanStream('after the whole frame');
    figure(`screen decoder: ${c.packets} packets, ${c.bands} bands, no refused packet`);
    await shot('screen-advanced-editor');
  });

  await step('screen: a script widget draws through the sandboxed worker onto the keypad', async () => {
    const t0 = Date.now();
    await clickTestid('palette-script');
    // The template fills the widget (12, 12, 130 × 44) with #0b0e14: RGB565 0x0862.
    const at = (17 * 284 + 112) * 2;
    await until(
      'the script picture in the composed frame',
      `const f = window.__veltrixScreenProbe().lastFrame; if (!f) return null;
       const b = atob(f); return b.charCodeAt(${at}) === 0x08 && b.charCodeAt(${at + 1}) === 0x62 || null;`,
    );
    await until(
      'the script inspector',
      `return document.querySelector('[data-testid=script-source]') !== null || null;`,
    );
    let same = false;
    for (let i = 0; i < 20 && !same; i++) {
      await sleep(200);
      const [page, device] = [await probe(), await screenBytes()];
      same = page?.lastFrame === device;
    }
    if (!same) throw new Error('the keypad never showed the frame with the script picture');
    await shot('screen-script-widget');
    figure(`screen script widget: template picture on the keypad after ${Date.now() - t0} ms`);
  });

  await step('screen: figures at 30 fps (clock, clock/stats, full-screen video, test pattern, still)', async () => {
    // A real video: 5 s of GStreamer's moving test picture, VP8 in WebM, 320 × 240 at 30 fps.
    const dir = mkdtempSync(join(tmpdir(), 'veltrix-screen-'));
    const video = join(dir, 'clip.webm');
    const gst = spawnSync(
      'gst-launch-1.0',
      [
        '-q',
        'videotestsrc',
        'num-buffers=150',
        'pattern=ball',
        '!',
        'video/x-raw,width=320,height=240,framerate=30/1',
        '!',
        'vp8enc',
        'deadline=1',
        '!',
        'webmmux',
        '!',
        'filesink',
        `location=${video}`,
      ],
      { encoding: 'utf8' },
    );
    if (gst.status !== 0 || !existsSync(video))
      throw new Error(`gst-launch-1.0 made no video: ${gst.stderr ?? gst.error}`);
    const full = (type, extra = {}) => ({ id: type, type, rect: { x: 0, y: 0, w: 284, h: 76 }, z: 0, ...extra });
    const scenes = [
      ['clock', { version: 1, background: '#000', widgets: [full('clock')] }],
      [
        'clock+stats',
        {
          version: 1,
          background: '#000',
          widgets: [
            { id: 'c', type: 'clock', rect: { x: 0, y: 0, w: 284, h: 38 }, z: 0 },
            { id: 's', type: 'stats', rect: { x: 0, y: 38, w: 284, h: 38 }, z: 1 },
          ],
        },
      ],
      [
        'full-screen video',
        { version: 1, background: '#000', widgets: [full('media', { config: { mediaSrc: video, fit: 'stretch' } })] },
      ],
      ['full-screen test pattern', { version: 1, background: '#000', widgets: [full('test')] }],
      ['still', STATIC_SCENE.layout],
    ];
    // One CI run ended here when an answer never came within WebDriver's 60 s, without saying to
    // what. Each question is named, and a silent one is asked once more (reported as a warning):
    // a page that stays silent still fails the step.
    async function ask(what, body, ...args) {
      const t0 = Date.now();
      const once = (ms) => wd.cmd('POST', wd.s('/execute/sync'), { script: body, args }, ms);
      try {
        return await once(30000);
      } catch (e) {
        if (!/aborted due to timeout/.test(e.message)) throw new Error(`${what}: ${e.message}`);
        console.log(`warn screen figures: no answer to "${what}" after ${Date.now() - t0} ms, asking again`);
        try {
          return await once(60000);
        } catch (again) {
          throw new Error(`${what}: ${again.message} (no answer twice)`);
        }
      }
    }
    const pid = webProcess();
    const lighting = await ask(
      'the lighting stream state',
      `const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('v3-led-stream');
       return s ? { streaming: s.streaming, fps: s.fps } : null;`,
    );
    figure(`screen figures: lighting stream ${lighting?.streaming ? `on (${lighting.fps} fps)` : 'off'} meanwhile`);
    for (const [name, layout] of scenes) {
      await ask(
        `the import of the ${name} scene`,
        `const input = document.querySelector('[data-testid=screen-editor] .scenes input[type=file]');
         const dt = new DataTransfer(); dt.items.add(new File([arguments[0]], 'f.json', { type: 'application/json' }));
         input.files = dt.files; input.dispatchEvent(new Event('change')); return true;`,
        JSON.stringify({ format: 'veltrix-screen-scene', version: 1, name, layout }),
      );
      if (name.includes('video')) {
        // The first video of a run starts the web process's media framework: slow on a cold machine.
        const t0 = Date.now();
        await until(
          'the video playing',
          `return window.__veltrixScreenProbe().figures.packets.slice(-10).filter((n) => n > 0).length >= 8 || null;`,
          60000,
        );
        figure(`screen video: playing on the keypad ${Date.now() - t0} ms after its scene was imported`);
      }
      await ask(`the figures reset for ${name}`, 'window.__veltrixScreenProbe().resetFigures(); return true;');
      const cpu0 = pid ? cpuSeconds(pid) : null;
      const w0 = Date.now();
      await sleep(5000);
      const cpu = pid ? ((cpuSeconds(pid) - cpu0) / ((Date.now() - w0) / 1000)) * 100 : null;
      const f = await ask(
        `the figures of ${name}`,
        `const p = window.__veltrixScreenProbe().figures; const s = [...p.composeMs].sort((a, b) => a - b);
         const q = (x) => s[Math.min(s.length - 1, Math.floor(x * s.length))] ?? null;
         return { p50: q(0.5), p95: q(0.95), n: s.length, bytes: p.bytes, secs: (performance.now() - p.since) / 1000,
                  packets: p.packets.reduce((a, b) => a + b, 0), stages: p.stages, writes: p.writes, reused: p.reused };`,
      );
      const per = (ms, n) => (n ? (ms / n).toFixed(3) : '-');
      figure(
        `screen ${name}: compose→RGB565→packets p50 ${f.p50?.toFixed(2)} ms, p95 ${f.p95?.toFixed(2)} ms over ${f.n} frames (${(f.n / f.secs).toFixed(1)} fps)`,
      );
      const drawn = f.n - f.reused;
      figure(
        `screen ${name}: ${drawn} of ${f.n} frames drawn (the rest reused: inputs unchanged); per drawn frame draw ${per(f.stages.draw, drawn)} ms, read-back ${per(f.stages.read, drawn)} ms, RGB565 ${per(f.stages.convert, drawn)} ms; preview ${per(f.stages.preview, f.writes)} ms and IPC ${per(f.stages.write, f.writes)} ms per write (${f.writes} writes)`,
      );
      figure(
        `screen ${name}: ${Math.round(f.bytes / f.secs)} bytes/s on the wire (${Math.round(f.packets / f.secs)} packets/s)`,
      );
      if (cpu !== null) figure(`screen ${name}: web process CPU ${cpu.toFixed(1)}% of a core`);
    }
    const c = await expectCleanStream('after the figure scenes');
    figure(`screen decoder: ${c.packets} packets, ${c.bands} bands, no refused packet`);
  });

  await step('screen: golden scenes render pixel-exact', async () => {
    const golden = existsSync(GOLDEN) ? JSON.parse(readFileSync(GOLDEN, 'utf8')) : {};
    const got = {};
    for (const [name, layout] of Object.entries(GOLDEN_SCENES)) {
      got[name] = await wd.exec(
        `const c = document.createElement('canvas'); c.width = 284; c.height = 76;
         const ctx = c.getContext('2d', { willReadFrequently: true });
         window.__veltrixScreenProbe().drawLayout(ctx, arguments[0]);
         const d = ctx.getImageData(0, 0, 284, 76).data; let h = 0; const out = [];
         let s = ''; for (let i = 0; i < d.length; i += 32768) s += String.fromCharCode(...d.subarray(i, i + 32768));
         return btoa(s);`,
        layout,
      );
    }
    const digest = (b64) => createHash('sha256').update(Buffer.from(b64, 'base64')).digest('hex');
    const hashes = Object.fromEntries(Object.entries(got).map(([k, v]) => [k, digest(v)]));
    if (process.env.E2E_SCREEN_GOLDEN === 'write' || Object.keys(golden).length === 0) {
      writeFileSync(GOLDEN, `${JSON.stringify(hashes, null, 2)}\n`);
      console.log(`screen goldens written: ${GOLDEN}`);
      return;
    }
    for (const [name, h] of Object.entries(hashes))
      if (golden[name] !== h) throw new Error(`golden scene ${name} differs (${h})`);
  });

  await step('screen: the LCD picture uploads and reads back unchanged', async () => {
    await clickTestid('stream-toggle');
    // The same view and scene without the stream (the idle preview only): what the stream adds.
    const pid = webProcess();
    if (pid) {
      await until(
        'the stream off',
        `return /^0\\b/.test(document.querySelector('[data-testid=stream-fps]')?.textContent ?? '') || null;`,
      );
      const c0 = cpuSeconds(pid);
      const w0 = Date.now();
      await sleep(3000);
      const cpu = ((cpuSeconds(pid) - c0) / ((Date.now() - w0) / 1000)) * 100;
      figure(`screen still, stream off (idle preview): web process CPU ${cpu.toFixed(1)}% of a core`);
    }
    await wd.exec(
      `const c = document.createElement('canvas'); c.width = 600; c.height = 300; const x = c.getContext('2d');
       const g = x.createLinearGradient(0, 0, 600, 0); g.addColorStop(0, '#ff0000'); g.addColorStop(1, '#0000ff');
       x.fillStyle = g; x.fillRect(0, 0, 600, 300); x.fillStyle = '#fff'; x.font = 'bold 60px sans-serif'; x.fillText('Veltrix 屏幕', 40, 170);
       c.toBlob((b) => { const input = document.querySelector('[data-testid=lcd-panel] input[type=file]');
         const dt = new DataTransfer(); dt.items.add(new File([b], 'pic.png', { type: 'image/png' }));
         input.files = dt.files; input.dispatchEvent(new Event('change')); }, 'image/png'); return true;`,
    );
    await until('the crop dialog', `return document.querySelector('[data-testid=crop-frame]') !== null;`);
    await shot('screen-crop-dialog');
    await clickTestid('crop-apply');
    await until('the encoded size', `return document.querySelector('[data-testid=lcd-size]') !== null;`);
    await clickTestid('lcd-upload');
    await until(
      'upload done',
      `return /完成|Done/.test(document.querySelector('[data-testid=lcd-progress]')?.textContent ?? '') || null;`,
      60000,
    );
    await clickTestid('lcd-refresh');
    await sleep(500);
    await until(
      'the download',
      `const p = window.__veltrixLcdProbe(); return p.cached && p.sent && !document.querySelector('[data-testid=lcd-refresh]').disabled ? true : null;`,
      60000,
    );
    const p = await wd.exec('return window.__veltrixLcdProbe();');
    if (p.sent !== p.cached) throw new Error('the downloaded picture differs from the uploaded one');
    figure(`screen LCD picture: ${Buffer.from(p.sent, 'base64').length} bytes uploaded and read back`);
    await shot('screen-lcd');
  });

  await step('screen: the editor in English and dark', async () => {
    const look = async (locale, theme) => {
      await wd.exec(
        `const s = document.querySelector('[data-testid=language]'); s.value = arguments[0]; s.dispatchEvent(new Event('change')); return true;`,
        locale,
      );
      for (let i = 0; i < 3; i++) {
        if ((await wd.exec('return document.documentElement.dataset.theme ?? null;')) === theme) break;
        await wd.exec(`document.querySelector('[data-testid=theme]').click(); return true;`);
      }
    };
    await wd.exec(`document.querySelector('[data-testid=palette-clock]').click(); return true;`);
    await look('en', 'dark');
    await until(
      'English texts',
      `return /Live stream/.test(document.querySelector('[data-testid=screen-view]')?.textContent ?? '') || null;`,
    );
    await shot('screen-editor-dark-en');
    await look('zh-CN', 'light');
    await wd.exec(`document.querySelector('[data-testid=exit-advanced]')?.click(); return true;`);
  });
}
