import { tr } from '../i18n';

/** What a failed save's message tells: the firmware's error code and, for code 1, its step and length. */
export interface SaveFailure {
  code: number | null;
  pi?: number;
  i?: number;
  j?: number;
}

export function parseSaveFailure(message: string): SaveFailure {
  const code = /errorCode=0x([0-9a-fA-F]+)/.exec(message);
  if (!code?.[1]) return { code: null };
  const num = (name: string) => {
    const m = new RegExp(`\\b${name}=(\\d+)`).exec(message);
    return m?.[1] !== undefined ? Number(m[1]) : undefined;
  };
  return { code: parseInt(code[1], 16), pi: num('pi'), i: num('i'), j: num('j') };
}

/** The user-facing text of a failed save, from the device layer's error message. */
export function explainSaveFailure(message: string): string {
  const f = parseSaveFailure(message);
  switch (f.code) {
    case null:
      return tr('config.save.failed', { msg: message });
    case 0:
      return tr('config.save.code0');
    case 1: {
      if (f.pi === 4) return tr('config.save.code1Unavailable');
      if (f.pi === undefined) return tr('config.save.code1', { detail: '' });
      const stepDesc =
        f.pi === 1
          ? tr('config.save.stepEncode')
          : f.pi === 2
            ? tr('config.save.stepWrite')
            : tr('config.save.stepOther', { step: f.pi });
      const cborLen = (f.i ?? 0) + 256 * (f.j ?? 0);
      return tr('config.save.code1', { detail: tr('config.save.code1Detail', { stepDesc, cborLen }) });
    }
    case 2:
      return tr('config.save.code2');
    case 3:
      return tr('config.save.code3');
    default:
      return tr('config.save.failed', { msg: message });
  }
}
