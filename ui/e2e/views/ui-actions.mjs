// What a person does in the shell, shared by the view step files (not a step file itself).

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
