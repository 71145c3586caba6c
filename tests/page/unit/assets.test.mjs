// The page's pictures and typeface: formats, pixel sizes, transparency and weight; the
// extracted font and icon shapes still equal what their npm packages hold.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = fileURLToPath(new URL('../../../', import.meta.url));
const ASSETS = join(ROOT, 'frontend', 'assets');

// PNG: size from IHDR; transparent when it has an alpha channel or a tRNS chunk.
function readPng(bytes) {
  assert.equal(bytes.subarray(0, 8).toString('latin1'), '\x89PNG\r\n\x1a\n', 'PNG signature');
  const chunks = [];
  for (let at = 8; at < bytes.length;) {
    const length = bytes.readUInt32BE(at);
    chunks.push(bytes.subarray(at + 4, at + 8).toString('latin1'));
    at += 12 + length;
  }
  const colourType = bytes[25];
  return {
    width: bytes.readUInt32BE(16),
    height: bytes.readUInt32BE(20),
    transparent: colourType === 4 || colourType === 6 || chunks.includes('tRNS'),
  };
}

// JPEG: size from the first start-of-frame segment.
function readJpeg(bytes) {
  assert.equal(bytes.readUInt16BE(0), 0xffd8, 'JPEG signature');
  for (let at = 2; at < bytes.length;) {
    const marker = bytes.readUInt16BE(at);
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xffc0 && marker <= 0xffcf && ![0xffc4, 0xffc8, 0xffcc].includes(marker)) {
      return { height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7) };
    }
    at += 2 + length;
  }
  throw new Error('no frame header');
}

const pictures = [
  { file: 'images/logo.png', width: 1536, height: 1024, transparent: true },
  { file: 'images/launcher-background.png', width: 1024, height: 682, transparent: false },
  { file: 'images/background.jpg', width: 2048, height: 2048 },
  { file: 'images/background-alternate.jpg', width: 1920, height: 1080 },
];

test('pictures: format, pixel size, transparency, and a small file each', () => {
  for (const picture of pictures) {
    const path = join(ASSETS, picture.file);
    const bytes = readFileSync(path);
    const seen = picture.file.endsWith('.png') ? readPng(bytes) : { ...readJpeg(bytes) };
    const expected = { ...picture };
    delete expected.file;
    assert.deepEqual(seen, expected, picture.file);
    assert.ok(statSync(path).size < 200 * 1024, `${picture.file} is ${statSync(path).size} bytes`);
  }
});

test('the typeface is a WOFF2 file', () => {
  const bytes = readFileSync(join(ASSETS, 'fonts', 'nunito-latin-400-normal.woff2'));
  assert.equal(bytes.subarray(0, 4).toString('latin1'), 'wOF2');
});

test('the extracted font and icon shapes match their npm packages', (t) => {
  const out = mkdtempSync(join(tmpdir(), 'page-assets-'));
  t.after(() => rmSync(out, { recursive: true, force: true }));
  execFileSync(process.execPath, [join(ROOT, 'scripts', 'gen', 'page-assets.mjs'), out], { stdio: 'pipe' });
  for (const file of ['fonts/nunito-latin-400-normal.woff2', 'fonts/Nunito-LICENSE.txt', 'icons/shapes.js',
    'icons/heroicons-LICENSE.txt']) {
    assert.ok(readFileSync(join(out, 'frontend', 'assets', file)).equals(readFileSync(join(ASSETS, file))),
      `${file} is out of date: run node scripts/gen/page-assets.mjs`);
  }
});
