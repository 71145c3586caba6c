// Debian's Chromium for the browser tests: a fresh profile, the launcher window's size,
// and the flags that keep it off the network (this machine refuses its background calls).
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

// Answers the browser's context and a function that closes it and removes its profile.
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'page-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 440, height: 700 },
    deviceScaleFactor: 1,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// A new tab of `context` that closes when test `t` ends; errors thrown on the page fail it.
export async function openTab(context, t) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  t.after(async () => {
    await page.close();
    assert.deepEqual(errors.map(String), [], 'errors on the page');
  });
  return page;
}
