// A minimal W3C WebDriver client over fetch, enough for WebKitWebDriver.
export class WebDriver {
  constructor(base) {
    this.base = base;
    this.session = null;
  }

  async cmd(method, path, body, timeoutMs = 60000) {
    if (process.env.E2E_DEBUG) console.error('wd', method, path, body ? JSON.stringify(body).slice(0, 120) : '');
    const res = await fetch(this.base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const json = await res.json();
    if (json.value && json.value.error) throw new Error(`${json.value.error}: ${json.value.message}`);
    return json.value;
  }

  async start(capabilities) {
    const v = await this.cmd('POST', '/session', { capabilities: { alwaysMatch: capabilities } });
    this.session = v.sessionId;
    return v;
  }

  s(path) {
    return `/session/${this.session}${path}`;
  }

  quit() {
    return this.cmd('DELETE', this.s('')).catch(() => undefined);
  }

  /** Runs `body` (a function body) in the page; `arguments` are passed through. */
  exec(body, ...args) {
    return this.cmd('POST', this.s('/execute/sync'), { script: body, args });
  }

  execAsync(body, ...args) {
    return this.cmd('POST', this.s('/execute/async'), { script: body, args });
  }

  async screenshot(timeoutMs = 15000) {
    return Buffer.from(await this.cmd('GET', this.s('/screenshot'), undefined, timeoutMs), 'base64');
  }

  async waitFor(what, body, timeoutMs = 10000, ...args) {
    const end = Date.now() + timeoutMs;
    let last;
    while (Date.now() < end) {
      try {
        last = await this.exec(body, ...args);
        if (last) return last;
      } catch (e) {
        last = e;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(
      `timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`,
    );
  }
}
