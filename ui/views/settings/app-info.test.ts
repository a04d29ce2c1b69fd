import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { CURRENT_VERSION } from '../../account/stores/update';
import { PAGE_VERSION } from './app-info';

describe('the page version', () => {
  it('is the project version that the host and the package carry, for About and the update check', () => {
    const cmake = readFileSync(resolve(__dirname, '../../../CMakeLists.txt'), 'utf8');
    const project = /project\(veltrix VERSION ([\d.]+)/.exec(cmake)?.[1];
    expect(project).toMatch(/^\d+\.\d+\.\d+$/);
    expect(PAGE_VERSION).toBe(project);
    expect(CURRENT_VERSION).toBe(project);
  });
});
