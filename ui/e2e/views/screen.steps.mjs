// The V3's secondary screen against the simulated keypad: a streamed frame lands in the keypad's
// framebuffer byte for byte, golden scenes render the same pixels in this engine, and an uploaded
// LCD picture reads back unchanged. Prints the stream's figures.
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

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
  const probe = () =>
    wd.exec(
      'const p = window.__veltrixScreenProbe?.(); return p ? { lastFrame: p.lastFrame, failures: p.failures } : null;',
    );
  await step('screen: the view opens on the V3', async () => {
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
    await shot('screen-advanced-editor');
  });

  await step('screen: figures at 30 fps (clock/stats scene, video-like test scene)', async () => {
    for (const [name, layout] of [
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
        'full-screen test pattern',
        {
          version: 1,
          background: '#000',
          widgets: [{ id: 't', type: 'test', rect: { x: 0, y: 0, w: 284, h: 76 }, z: 0 }],
        },
      ],
      ['still', STATIC_SCENE.layout],
    ]) {
      await wd.exec(
        `const input = document.querySelector('[data-testid=screen-editor] .scenes input[type=file]');
         const dt = new DataTransfer(); dt.items.add(new File([arguments[0]], 'f.json', { type: 'application/json' }));
         input.files = dt.files; input.dispatchEvent(new Event('change')); window.__veltrixScreenProbe().resetFigures(); return true;`,
        JSON.stringify({ format: 'veltrix-screen-scene', version: 1, name, layout }),
      );
      const cpu0 = webProcessTicks();
      await sleep(5000);
      const cpu1 = webProcessTicks();
      const f = await wd.exec(
        `const p = window.__veltrixScreenProbe().figures; const s = [...p.composeMs].sort((a, b) => a - b);
         const q = (x) => s[Math.min(s.length - 1, Math.floor(x * s.length))] ?? null;
         return { p50: q(0.5), p95: q(0.95), n: s.length, bytes: p.bytes, secs: (performance.now() - p.since) / 1000, packets: p.packets.reduce((a, b) => a + b, 0) };`,
      );
      figure(
        `screen ${name}: compose→RGB565→packets p50 ${f.p50?.toFixed(2)} ms, p95 ${f.p95?.toFixed(2)} ms over ${f.n} frames`,
      );
      figure(
        `screen ${name}: ${Math.round(f.bytes / f.secs)} bytes/s on the wire (${Math.round(f.packets / f.secs)} packets/s)`,
      );
      if (cpu0 !== null && cpu1 !== null)
        figure(
          `screen ${name}: web process CPU ${(((cpu1 - cpu0) / 5 / ticksPerSecond()) * 100).toFixed(1)}% of a core`,
        );
    }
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

function ticksPerSecond() {
  return 100;
}

/** utime + stime of the newest WebKitWebProcess, in clock ticks. */
function webProcessTicks() {
  try {
    const pids = findWebProcess();
    if (!pids) return null;
    const stat = readFileSync(`/proc/${pids}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return null;
  }
}

function findWebProcess() {
  let newest = null;
  let newestStart = -1;
  for (const d of readdirSafe('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8');
      if (!cmd.includes('WebKitWebProcess')) continue;
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const start = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
      if (start > newestStart) {
        newestStart = start;
        newest = d;
      }
    } catch {
      // Gone meanwhile.
    }
  }
  return newest;
}

function readdirSafe(dir) {
  try {
    return readdirSync(dir);
  } catch {
    return [];
  }
}
