import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import { OP } from '../tools/macro-instructions';
import { PC_MACROS_KEY, importPcMacros, parseStoredDoc, uniqueEventIds, type PcMacro } from '../tools/pc-macro-doc';
import { PC_MACROS_BACKUP_KEY, usePcMacrosStore } from './pc-macros';

const macro = (eventId: number, name = 'm'): PcMacro => ({
  id: `id${eventId}-${name}`,
  name,
  eventId,
  instructions: [],
});

describe('event ids', () => {
  it.each([
    ['kept when unique', [0, 5, 2], [0, 5, 2]],
    ['duplicates take the lowest free', [3, 3, 0, 0], [3, 0, 1, 2]],
    ['out of range and fractions reassigned', [-1, 256, 1.5, 0], [0, 1, 2, 3]],
  ])('%s', (_n, ids, want) => {
    expect(uniqueEventIds(ids.map((id, i) => macro(id, String(i)))).map((m) => m.eventId)).toEqual(want);
  });

  it('two imported macros with the same event id end up different, after the existing ones', () => {
    const file = JSON.stringify({
      format: 'veltrix-pc-macros',
      version: 1,
      macros: [
        { name: 'a', eventId: 4, instructions: [{ op: OP.TAP, arg1: 1, arg2: 4 }] },
        { eventId: 4, instructions: [{ op: 'x', arg1: null }, { op: 99 }] },
      ],
    });
    const added = importPcMacros(file, [macro(4, 'old')]);
    expect(added?.map((m) => [m.name, m.eventId])).toEqual([
      ['a', 0],
      ['Imported', 1],
    ]);
    // Arguments that are not numbers read as 0; the unknown operation is dropped.
    expect(added?.[1]?.instructions).toEqual([{ op: 0, arg1: 0, arg2: 0 }]);
    expect(new Set(added?.map((m) => m.id)).size).toBe(2);
  });

  it.each([['{'], ['{"format":"other","macros":[{}]}'], ['{"format":"veltrix-pc-macros","macros":[]}']])(
    'refuses %s',
    (text) => expect(importPcMacros(text, [])).toBeNull(),
  );
});

describe('stored document', () => {
  it.each([
    [null, false],
    ['{not json', true],
    ['{"version":2,"macros":[]}', true],
    ['[]', true],
    ['{"version":1,"macros":[],"bindings":[]}', false],
  ])('%s → corrupt %s', (text, corrupt) => expect(parseStoredDoc(text).corrupt).toBe(corrupt));

  it('drops bindings of macros that are gone', () => {
    const text = JSON.stringify({
      version: 1,
      macros: [{ id: 'a', name: 'A', eventId: 1, instructions: [] }],
      bindings: [
        { productKey: 'v3', keyIndex: 0, pcMacroId: 'a' },
        { productKey: 'v3', keyIndex: 1, pcMacroId: 'gone' },
      ],
    });
    expect(parseStoredDoc(text).doc.bindings).toEqual([{ productKey: 'v3', keyIndex: 0, pcMacroId: 'a' }]);
  });
});

describe('pc-macros store', () => {
  beforeEach(() => {
    localStorage.clear();
    setActivePinia(createPinia());
  });

  it('backs a corrupt store up before the defaults replace it', () => {
    localStorage.setItem(PC_MACROS_KEY, '{"version":1,"macros":');
    const s = usePcMacrosStore();
    expect(s.macros).toEqual([]);
    expect(localStorage.getItem(PC_MACROS_BACKUP_KEY)).toBe('{"version":1,"macros":');
    expect(JSON.parse(localStorage.getItem(PC_MACROS_KEY) ?? '')).toEqual({ version: 1, macros: [], bindings: [] });
  });

  it('new macros take the lowest free id and a 257th is refused', () => {
    const s = usePcMacrosStore();
    const first = s.addMacro();
    expect(first).toMatchObject({ name: 'Macro 1', eventId: 0 });
    expect(first?.instructions).toEqual([
      { op: OP.TAP, arg1: 1, arg2: 4 },
      { op: OP.END, arg1: 0, arg2: 0 },
    ]);
    for (let i = 1; i < 256; i++) expect(s.addMacro()?.eventId).toBe(i);
    expect(s.addMacro()).toBeNull();
    s.removeMacro(s.macros[9]?.id ?? '');
    expect(s.addMacro()?.eventId).toBe(9);
  });

  it('deleting a macro drops its bindings; the document survives a reload', () => {
    const s = usePcMacrosStore();
    const a = s.addMacro();
    const b = s.addMacro();
    s.setBinding({ productKey: 'v3', keyIndex: 2, pcMacroId: a?.id ?? '' });
    s.setBinding({ productKey: 'v3', keyIndex: 3, pcMacroId: b?.id ?? '' });
    s.updateMacro(b?.id ?? '', { name: 'Copy' });
    s.removeMacro(a?.id ?? '');
    setActivePinia(createPinia());
    const again = usePcMacrosStore();
    expect(again.macros.map((m) => m.name)).toEqual(['Copy']);
    expect(again.bindings).toEqual([{ productKey: 'v3', keyIndex: 3, pcMacroId: b?.id }]);
    expect(again.names.get(1)).toBe('Copy');
  });

  it('exports and imports back as new macros', () => {
    const s = usePcMacrosStore();
    expect(s.exportText()).toBeNull();
    s.addMacro();
    const text = s.exportText(new Date('2026-01-02T03:04:05Z')) ?? '';
    expect(JSON.parse(text)).toMatchObject({
      format: 'veltrix-pc-macros',
      version: 1,
      exportedAt: '2026-01-02T03:04:05.000Z',
    });
    expect(s.importText(text)).toBe(1);
    expect(s.macros.map((m) => m.eventId)).toEqual([0, 1]);
    expect(s.importText('nope')).toBeNull();
  });
});
