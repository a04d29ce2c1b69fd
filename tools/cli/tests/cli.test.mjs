// Runs the real veltrix-cli against its simulated keypads.
// VELTRIX_CLI: the executable; VELTRIX_TEST_IMAGE: the image writer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const cli = process.env.VELTRIX_CLI;
const makeImage = process.env.VELTRIX_TEST_IMAGE;
assert.ok(cli, 'VELTRIX_CLI must name the executable');
const dir = mkdtempSync(join(tmpdir(), 'veltrix-cli-'));

function run(...args) {
  const r = spawnSync(cli, args, { encoding: 'utf8', timeout: 120_000 });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

function ok(...args) {
  const r = run(...args);
  assert.equal(r.status, 0, `veltrix-cli ${args.join(' ')} failed:\n${r.stderr}`);
  return r;
}

function image(name, productId, model, version, size) {
  const out = join(dir, name);
  const args = [out, String(productId), model, version];
  if (size) args.push(String(size));
  const r = spawnSync(makeImage, args, { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return out;
}

test('ping answers with the factory firmware, as text and as one JSON line', () => {
  const human = JSON.parse(ok('--sim', 'v3', 'ping').stdout);
  assert.equal(human.firmwareVersion, '1.2.3');
  const lines = ok('--sim', 'orlo', '--json', 'ping').stdout.trimEnd().split('\n');
  assert.equal(lines.length, 1);
  assert.equal(JSON.parse(lines[0]).firmwareVersion, '1.2.3');
});

test('--trace writes every report of a ping as one hex line', () => {
  const r = ok('--sim', 'v3', '--trace', 'ping');
  const lines = r.stderr.trimEnd().split('\n');
  const written = lines.filter((l) => l.startsWith('-> '));
  const read = lines.filter((l) => l.startsWith('<- '));
  assert.ok(written.length >= 1 && read.length >= 1, r.stderr);
  assert.equal(written.length + read.length, lines.length, 'only trace lines on stderr');
  for (const l of lines) assert.match(l, /^(->|<-) [0-9A-F]{2}( [0-9A-F]{2})*$/);
  // Whole reports, report ID 0 first: 65 bytes on this interface.
  for (const l of [...written, ...read]) {
    const bytes = l.slice(3).split(' ');
    assert.equal(bytes.length, 65, l);
    assert.equal(bytes[0], '00');
  }
  // The trace does not replace the result.
  assert.equal(JSON.parse(r.stdout).firmwareVersion, '1.2.3');
});

test('config get, set from a file, save; a later get shows the change (every model)', () => {
  for (const model of ['v3', 'orlo', 'v2', 'v2-se-gen1', 'v2-se-gen2']) {
    const before = join(dir, `before-${model}.json`);
    ok('--sim', model, 'config', 'get', '-o', before);
    const config = JSON.parse(readFileSync(before, 'utf8'));
    const old = config.sleepTimeout;
    assert.equal(typeof old, 'number', model);
    config.sleepTimeout = old + 60;
    const changed = join(dir, `changed-${model}.json`);
    writeFileSync(changed, JSON.stringify(config));
    const r = ok('--sim', model, '--json', 'config', 'set', changed, 'then', 'config', 'save', 'then', 'config', 'get');
    assert.equal(JSON.parse(r.stdout).sleepTimeout, old + 60, model);
    // A fresh simulated device starts from factory defaults again.
    assert.equal(JSON.parse(ok('--sim', model, 'config', 'get').stdout).sleepTimeout, old, model);
  }
});

test('config set refuses a document that is null', () => {
  const file = join(dir, 'null.json');
  writeFileSync(file, 'null');
  const r = run('--sim', 'v3', 'config', 'set', file);
  assert.equal(r.status, 1);
  assert.equal(r.stderr.trim(), 'configJson 反序列化得到 null。');
});

test('config encode and decode round-trip a configuration offline', () => {
  const file = join(dir, 'encode.json');
  writeFileSync(file, ok('--sim', 'v3', 'config', 'get').stdout);
  const hex = ok('config', 'encode', '--model', 'v3', file).stdout.trim();
  assert.match(hex, /^[0-9a-f]+$/);
  const decoded = JSON.parse(ok('config', 'decode', '--model', 'v3', hex).stdout);
  assert.deepEqual(decoded.layers, JSON.parse(readFileSync(file, 'utf8')).layers);
});

test('macro set then get returns the instructions; slot 256 is refused by argument name', () => {
  const file = join(dir, 'macro.json');
  const instructions = [
    { op: 1, arg1: 4, arg2: 0 },
    { op: 2, arg1: 4, arg2: 30 },
  ];
  writeFileSync(file, JSON.stringify(instructions));
  for (const [model, argument] of [
    ['v3', 'macroIndex'],
    ['v2', 'idx'],
  ]) {
    const r = ok('--sim', model, '--json', 'macro', 'set', '2', file, 'then', 'macro', 'get', '2');
    assert.deepEqual(JSON.parse(r.stdout).instructions, instructions, model);
    const bad = run('--sim', model, 'macro', 'get', '256');
    assert.equal(bad.status, 1, model);
    assert.match(bad.stderr, new RegExp(argument), model);
  }
  // The V2 SE keeps no macros.
  const se = run('--sim', 'v2-se-gen2', 'macro', 'get', '1');
  assert.equal(se.status, 1);
  assert.match(se.stderr, /GetKivoV2SeGen2MacroAsync is not available/);
});

test('calibration tools and live key travel', () => {
  ok('--sim', 'v3', 'calibrate', 'then', 'calibrate', '0', '1', 'then', 'midpoint', 'set', '2', 'then', 'midpoint', 'reset', '--target', '70000');
  const hall = JSON.parse(ok('--sim', 'v3', '--json', 'hall').stdout);
  assert.equal(hall.keys.length, 7);
  const lines = ok('--sim', 'v3', '--json', 'monitor', '--count', '3', '--interval', '10').stdout.trimEnd().split('\n');
  assert.equal(lines.length, 3);
  for (const l of lines) assert.equal(JSON.parse(l).hallKeys.length, 7);
  const human = ok('--sim', 'v2-se-gen2', 'monitor', '--count', '1').stdout;
  assert.match(human, /^k1 +\d+%  k2 +\d+%  k3 +\d+%  side [01] [01] [01]\n$/);
});

test('image upload, info and download round-trip; no stored image is a failure', () => {
  const jpeg = Buffer.alloc(5000);
  for (let i = 0; i < jpeg.length; i++) jpeg[i] = (i * 31) & 0xff;
  jpeg[0] = 0xff;
  jpeg[1] = 0xd8;
  const file = join(dir, 'screen.jpg');
  writeFileSync(file, jpeg);
  const back = join(dir, 'back.jpg');
  const r = ok('--sim', 'v3', '--json', 'image', 'upload', file, 'then', 'image', 'info', 'then', 'image', 'download', back);
  assert.deepEqual(JSON.parse(r.stdout), { valid: true, size: 5000 });
  assert.deepEqual(readFileSync(back), jpeg);
  const none = run('--sim', 'v3', 'image', 'download', join(dir, 'none.jpg'));
  assert.equal(none.status, 1);
  assert.equal(none.stderr.trim(), 'the device holds no image');
});

test('hex2bin writes the flat image, padded with 0xFF to whole parts', () => {
  const hex = image('app.hex', 0xf00c, 'Kivo V3', '1.0.0', 6000);
  const bin = image('app.bin', 0xf00c, 'Kivo V3', '1.0.0', 6000);
  const out = join(dir, 'out.bin');
  ok('hex2bin', hex, out);
  const flat = readFileSync(out);
  const expected = readFileSync(bin);
  assert.equal(flat.length, 6144);
  assert.deepEqual(flat.subarray(0, 6000), expected);
  assert.ok(flat.subarray(6000).every((b) => b === 0xff));
});

test('hex2bin reports a bad line with the reader text and exit status 1', () => {
  const hex = readFileSync(image('bad.hex', 0xf00c, 'Kivo V3', '1.0.0'), 'utf8').split(/\r?\n/);
  // Break the checksum of the second line (a data record).
  const line = hex[1];
  const last = parseInt(line.slice(-2), 16);
  hex[1] = line.slice(0, -2) + ((last + 1) & 0xff).toString(16).padStart(2, '0').toUpperCase();
  const file = join(dir, 'broken.hex');
  writeFileSync(file, hex.join('\n'));
  const r = run('hex2bin', file, join(dir, 'never.bin'));
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^第 2 行：checksum 校验失败（sum mod 256 = 01，应为 0）。/);
});

test('firmware flash of a generated image: reboot, upload, verify, the new version runs', () => {
  for (const [model, name, pid, modelName] of [
    ['v3', 'flash.hex', 0xf00c, 'Kivo V3'],
    ['v3', 'flash.bin', 0xf00c, 'Kivo V3'],
    ['v2', 'flash-v2.hex', 0xf004, 'Kivo V2'],
    ['v2-se-gen2', 'flash-se.bin', 0xf008, 'Kivo V2 SE'],
    // Models that share their family's operations but have a bootloader of their own.
    ['orlo', 'flash-orlo.hex', 0xf00a, 'Orlo'],
    ['v2-se-gen1', 'flash-se1.bin', 0xf006, 'Kivo V2 SE'],
  ]) {
    const file = image(name, pid, modelName, '1.3.0', 9000);
    const r = ok('--sim', model, '--json', 'firmware', 'flash', file);
    assert.deepEqual(JSON.parse(r.stdout), {
      enterCommand: 'RebootToIapOnce',
      bootloaderVersion: '1.2.0',
      firmwareVersion: '1.3.0',
    }, model);
  }
});

test('bootloader update stages the image in the running application, which comes back with it', () => {
  for (const [model, name, pid, version] of [
    ['v3', 'bl-v3.bin', 0xf00b, '1.4.0'],
    ['v2', 'bl-v2.hex', 0xf003, '1.5.0'],
  ]) {
    const file = image(name, pid, 'Bootloader', version, 4000);
    const r = ok('--sim', model, '--json', 'bootloader', 'update', file);
    assert.deepEqual(JSON.parse(r.stdout), { bootloaderVersion: version }, model);
  }
  // The V2 staging area takes whole words only: refused before any traffic.
  const odd = image('bl-odd.bin', 0xf003, 'Bootloader', '1.5.0', 4001);
  const r = run('--sim', 'v2', 'bootloader', 'update', odd);
  assert.equal(r.status, 1);
  assert.match(r.stderr, /BL 镜像长度 4001 必须 4 字节对齐。/);
});

test('firmware flash refuses an image that does not start at the application address', () => {
  const spawn = spawnSync(makeImage, [join(dir, 'moved.hex'), String(0xf00c), 'Kivo V3', '1.3.0'], { encoding: 'utf8' });
  assert.equal(spawn.status, 0);
  // Move every data record 0x1000 up, with fresh checksums.
  const text = readFileSync(join(dir, 'moved.hex'), 'utf8')
    .split(/\r?\n/)
    .map((l) => {
      if (!l.startsWith(':') || l.slice(7, 9) !== '00') return l;
      const bytes = Buffer.from(l.slice(1), 'hex');
      bytes.writeUInt16BE((bytes.readUInt16BE(1) + 0x1000) & 0xffff, 1);
      let sum = 0;
      for (let i = 0; i < bytes.length - 1; i++) sum += bytes[i];
      bytes[bytes.length - 1] = -sum & 0xff;
      return ':' + bytes.toString('hex').toUpperCase();
    })
    .join('\n');
  writeFileSync(join(dir, 'moved.hex'), text);
  const r = run('--sim', 'v3', 'firmware', 'flash', join(dir, 'moved.hex'));
  assert.equal(r.status, 1);
  assert.match(r.stderr, /固件起始地址不匹配：设备期望 0x08008000，文件为 0x08009000。/);
});

test('usage errors exit with 2 and the usage text', () => {
  const cases = [
    [],
    ['frobnicate'],
    ['--sim', 'v9', 'ping'],
    ['--sim'],
    ['--colour', 'ping'],
    ['macro', 'get', 'x'],
    ['macro', 'set', '1'],
    ['enable', 'maybe'],
    ['profile'],
    ['calibrate', '300'],
    ['midpoint', 'reset', '--target'],
    ['firmware', 'flash', 'image.txt'],
    ['config', 'encode', '--model', 'v9'],
    ['ping', 'extra'],
    ['hex2bin', 'only-one'],
  ];
  for (const args of cases) {
    const r = run('--sim', 'v3', ...args);
    assert.equal(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
    assert.match(r.stderr, /usage: veltrix-cli/, args.join(' '));
    assert.equal(r.stdout, '');
  }
});

test('failures exit with 1 and the device-layer message', () => {
  const missing = run('--sim', 'v3', '--device', 'VID_5D3E&PID_F00C&SN_NOPE', 'ping');
  assert.equal(missing.status, 1);
  assert.equal(missing.stderr.trim(), '找不到 stableId=VID_5D3E&PID_F00C&SN_NOPE 的设备。');
  const restore = run('--sim', 'v3', 'config', 'restore');
  assert.equal(restore.status, 1);
  assert.match(restore.stderr, /RestoreKivoV3ConfigAsync is not available for Kivo V3/);
});

test('ping reaches every simulated model', () => {
  for (const model of ['v3', 'orlo', 'v2', 'v2-se-gen1', 'v2-se-gen2']) {
    assert.equal(JSON.parse(ok('--sim', model, '--json', 'ping').stdout).firmwareVersion, '1.2.3', model);
  }
});

test('list shows the simulated device of each model', () => {
  for (const [model, pid] of [
    ['v3', 0xf00c],
    ['orlo', 0xf00a],
    ['v2', 0xf004],
    ['v2-se-gen1', 0xf006],
    ['v2-se-gen2', 0xf008],
  ]) {
    const devices = JSON.parse(ok('--sim', model, '--json', 'list').stdout);
    assert.equal(devices.length, 1, model);
    assert.equal(devices[0].productId, pid, model);
    assert.equal(devices[0].vendorId, 0x5d3e);
  }
});
