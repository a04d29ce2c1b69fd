// What a person does in the shell, shared by the view step files (not a step file itself).
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

/** Opens a model's views from its card on home. */
export async function openFromHome(wd, name) {
  await wd.exec(`location.hash = '#/'; return true;`);
  await wd.waitFor(
    `the ${name} card`,
    `const c = [...document.querySelectorAll('[data-testid=device-card]')].find((e) => e.querySelector('.card-name')?.textContent.trim() === arguments[0]);
       if (!c) return null; c.click(); return true;`,
    15000,
    name,
  );
  await wd.waitFor(`the ${name} views`, `return document.querySelector('.views') !== null;`, 15000);
}

/** The language and theme set from the top bar, as a user switches them. */
export async function look(wd, locale, theme) {
  await wd.exec(
    `const s = document.querySelector('[data-testid=language]'); s.value = arguments[0]; s.dispatchEvent(new Event('change')); return true;`,
    locale,
  );
  for (let i = 0; i < 3; i++) {
    if ((await wd.exec('return document.documentElement.dataset.theme ?? null;')) === theme) break;
    await wd.exec(`document.querySelector('[data-testid=theme]').click(); return true;`);
  }
  await wd.waitFor(
    `the ${theme} theme`,
    `return document.documentElement.dataset.theme === arguments[0] || null;`,
    5000,
    theme,
  );
}

/** CPU seconds (user + system) of a process, from /proc. */
export function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const hz = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;
  return (Number(f[11]) + Number(f[12])) / hz;
}

/** This run's web process: under the WebKitWebDriver this node process started, under the app. */
export function webProcess() {
  const kids = (parent, name) =>
    spawnSync('pgrep', ['-P', String(parent), ...(name ? [name] : [])], { encoding: 'utf8' })
      .stdout.trim()
      .split('\n')
      .filter(Boolean);
  const webs = kids(process.pid, 'WebKitWebDriver').flatMap((driver) =>
    kids(driver).flatMap((app) => kids(app, 'WebKitWebProces')),
  );
  return webs.at(-1) ?? null;
}
