import { describe, expect, it } from 'vitest';
import { makeI18n, SUPPORTED_LOCALES } from '../index';
import en from './en';
import ja from './ja';
import ko from './ko';
import zhCN from './zh-CN';

type Tree = { [k: string]: string | Tree };

function keys(tree: Tree, prefix = ''): string[] {
  return Object.entries(tree).flatMap(([k, v]) => (typeof v === 'string' ? [prefix + k] : keys(v, `${prefix}${k}.`)));
}

const reference = keys(zhCN).sort();

describe('locales', () => {
  it.each([
    ['en', en],
    ['ja', ja],
    ['ko', ko],
  ] as const)('%s has exactly the keys of zh-CN', (_l, messages) => {
    expect(keys(messages).sort()).toEqual(reference);
  });

  it.each(SUPPORTED_LOCALES)('every %s message compiles', (locale) => {
    const i18n = makeI18n(locale);
    const params = {
      name: 'N',
      pid: 'P',
      cmd: 'C',
      sec: 8,
      msg: 'M',
      label: 'L',
      ms: 1,
      n: 2,
      sn: 'S',
      id: 'I',
      state: 's',
      handle: 0,
      ready: 'r',
    };
    for (const key of reference) {
      const text = i18n.global.t(key, params);
      expect(text, key).not.toBe(key);
      expect(text, key).not.toMatch(/[{}]/);
    }
  });

  it.each([
    ['en', en],
    ['ja', ja],
    ['ko', ko],
  ] as const)('%s uses the same placeholders as zh-CN', (_l, messages) => {
    const at = (tree: Tree, key: string) =>
      key.split('.').reduce<Tree | string>((t, k) => (t as Tree)[k] ?? '', tree) as string;
    const holes = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const key of reference) expect(holes(at(messages, key)), key).toEqual(holes(at(zhCN, key)));
  });
});
