import { afterEach, describe, expect, it } from 'vitest';
import { installMockBridge, type MockBridge } from './mockBridge';
import {
  IPHONE_MODEL_NAMES,
  LOW_DISK_HEADROOM_BYTES,
  formatGigabytes,
  hasExistingBackup,
  initials,
  modelName,
} from '../src/state/backup/deviceInfo';

let bridge: MockBridge | undefined;
afterEach(() => {
  bridge?.uninstall();
  bridge = undefined;
});

describe('device helpers', () => {
  it('holds 58 identifiers with 47 names, in order from iPhone1,1 to iPhone17,5', () => {
    const keys = Object.keys(IPHONE_MODEL_NAMES);
    expect(keys).toHaveLength(58);
    expect(new Set(Object.values(IPHONE_MODEL_NAMES)).size).toBe(47);
    expect([keys[0], keys[13], keys[14], keys[55], keys[57]]).toEqual(['iPhone1,1', 'iPhone8,4', 'iPhone7,1', 'iPhone17,1', 'iPhone17,5']);
  });

  it.each([
    ['iPhone12,8', 'iPhone SE (2nd generation)'],
    ['iPhone16,2', 'iPhone 15 Pro Max'],
    ['iPhone2,1', 'iPhone 3GS'],
    ['iPhone3,3', 'iPhone 4'],
    ['iPhone5,4', 'iPhone 5c'],
    ['iPhone10,6', 'iPhone X'],
    ['iPhone11,6', 'iPhone XS Max'],
    ['iPhone11,8', 'iPhone XR'],
    ['iPhone13,1', 'iPhone 12 mini'],
    ['iPhone14,4', 'iPhone 13 mini'],
    ['iPhone14,6', 'iPhone SE (3rd generation)'],
    ['iPhone14,7', 'iPhone 14'],
    ['iPhone17,1', 'iPhone 16 Pro'],
    ['iPhone17,3', 'iPhone 16'],
    ['iPhone17,5', 'iPhone 16e'],
    ['iPad13,4', 'iPad13,4'],
    ['toString', 'toString'],
    ['', '—'],
    [null, '—'],
  ])('modelName(%s) = %s', (id, name) => {
    expect(modelName(id)).toBe(name);
  });

  it.each([
    ['  grace  ', 'GR'],
    ['Ada King Lovelace', 'AL'],
    ['ada\tbyron', 'AB'],
    ['', '—'],
    ['   ', '—'],
    [undefined, '—'],
  ])('initials(%j) = %s', (name, expected) => {
    expect(initials(name)).toBe(expected);
  });

  it('formats gigabytes with one decimal', () => {
    expect(formatGigabytes(1610612736)).toBe('1.5 GB');
    expect(formatGigabytes(LOW_DISK_HEADROOM_BYTES)).toBe('5.0 GB');
    expect(LOW_DISK_HEADROOM_BYTES).toBe(5368709120);
  });

  it('finds an earlier backup of the phone by validating its folder', async () => {
    bridge = installMockBridge({
      validate_existing_backup: (args) =>
        args.backupPath === '/bk/u1'
          ? { value: null }
          : { appError: { kind: 'Parse', code: 'parse.unspecified', message: 'no Manifest.db' } },
    });
    expect(await hasExistingBackup('/bk', 'u1')).toBe(true);
    expect(await hasExistingBackup('/bk', 'u2')).toBe(false);
    bridge.uninstall();
    expect(await hasExistingBackup('/bk', 'u1')).toBe(false);
  });
});
