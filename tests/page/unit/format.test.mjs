import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatBytes } from '../../../frontend/assets/lib/format.js';

const KiB = 1024;
const cases = [
  [0, '0 Bytes'],
  [1, '1 Bytes'],
  [1023, '1023 Bytes'],
  [1024, '1 KiB'],
  [1152, '1.13 KiB'], // 1.125: an exact half goes up
  [1536, '1.5 KiB'],
  [1048575, '1024 KiB'],
  [1048576, '1 MiB'],
  [123456789, '117.74 MiB'],
  [734003200, '700 MiB'],
  [KiB ** 3, '1 GiB'],
  [KiB ** 4, '1 TiB'],
  [5 * KiB ** 4 + 0.5 * KiB ** 4, '5.5 TiB'],
  // Beyond the table: no unit above TiB, and the oddities that never come from the backend.
  [KiB ** 5, '1024 TiB'],
  [0.5, '0.5 Bytes'],
  [NaN, '0 Bytes'],
  [Infinity, '0 Bytes'],
  [-1, '0 Bytes'],
  ['1024', '0 Bytes'],
  [undefined, '0 Bytes'],
  [null, '0 Bytes'],
];

test('formatBytes', () => {
  for (const [count, text] of cases) {
    assert.equal(formatBytes(count), text, `formatBytes(${JSON.stringify(count) ?? count})`);
  }
});
