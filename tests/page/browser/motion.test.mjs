// The endless animations in Debian's Chromium: they change nothing but opacity (no frame
// draws a filter or a shadow again), they are stepped a few times a second rather than at
// every screen refresh, they stop at their resting look while the window is inactive or
// hidden and start again when it is active, and reduced motion has none.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openTab } from '../support/browser.mjs';
import { startPageServer } from '../support/server.mjs';
import { BREATH_FPS } from '../../../frontend/assets/lib/motion.js';

const ONLINE = { online: true, players: 12, ping: 35 };
const RESTING_GLOW = 'drop-shadow(rgba(41, 182, 246, 0.7) 0px 0px 18px)';
const RESTING_HALO = 'rgba(77, 208, 225, 0.8) 0px 0px 6px 0px';

let server;
let context;
let closeBrowser;

before(async () => {
  server = await startPageServer();
  ({ context, close: closeBrowser } = await launchBrowser());
});

after(async () => {
  await closeBrowser?.();
  await server?.close();
});

// The launcher view up to date with the server online (the logo glows, the dot pulses).
async function readyPage(t, { reducedMotion = 'no-preference' } = {}) {
  const page = await openTab(context, t);
  await page.emulateMedia({ reducedMotion });
  await page.goto(server.url, { waitUntil: 'networkidle' });
  await page.evaluate(([online]) => {
    window.fake.pendingCall('NeedsUpdate').resolve(false);
    return new Promise((resolve) => setTimeout(() => {
      window.fake.pendingCall('GetServerStatus').resolve(online);
      resolve();
    }, 0));
  }, [ONLINE]);
  await page.waitForSelector('.status-dot.online');
  return page;
}

// What moves: the endless animations, with the properties each one changes.
const endless = (page) => page.evaluate(() => document.getAnimations()
  .filter((a) => a.effect.getTiming().iterations === Infinity)
  .map((a) => ({
    name: a.animationName,
    target: `${a.effect.target.classList[1]}${a.effect.pseudoElement ?? ''}`,
    properties: [...new Set(a.effect.getKeyframes().flatMap((k) => Object.keys(k)
      .filter((p) => !['offset', 'computedOffset', 'easing', 'composite'].includes(p))))],
  }))
  .sort((a, b) => a.name.localeCompare(b.name)));

const resting = (page) => page.evaluate(() => ({
  glow: getComputedStyle(document.querySelector('.main-logo')).filter,
  halo: getComputedStyle(document.querySelector('.status-dot')).boxShadow,
}));

const RUNNING = [
  { name: 'glow', target: 'logo-section::after', properties: ['opacity'] },
  { name: 'pulse', target: 'status-dot::after', properties: ['opacity'] },
];

// The web view's reports, as the page hears them.
const blur = (page) => page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
const focus = (page) => page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
const visibility = (page, state) => page.evaluate((s) => {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
  document.dispatchEvent(new Event('visibilitychange'));
}, state);

// The animations' times, read on every screen frame for `ms`: how often each one moved.
const movesIn = (page, ms) => page.evaluate((span) => new Promise((resolve) => {
  const animations = document.getAnimations().filter((a) => a.effect.getTiming().iterations === Infinity);
  const last = animations.map((a) => a.currentTime);
  const moves = animations.map(() => 0);
  const paused = animations.map(() => true);
  const end = performance.now() + span;
  const frame = () => {
    animations.forEach((a, i) => {
      if (a.currentTime !== last[i]) moves[i] += 1;
      last[i] = a.currentTime;
      paused[i] &&= a.playState === 'paused';
    });
    if (performance.now() < end) requestAnimationFrame(frame);
    else resolve({ moves, paused });
  };
  requestAnimationFrame(frame);
}), ms);

describe('endless animations', () => {
  test('the glow and the pulse change opacity only', async (t) => {
    const page = await readyPage(t);
    assert.deepEqual(await endless(page), RUNNING);
  });

  test('they are held and stepped forward a few times a second, not at every frame', async (t) => {
    const page = await readyPage(t);
    // The dot's pulse begins with the class that shows the server online; the stepper takes
    // hold of it at its next step, within 1/BREATH_FPS s.
    await page.waitForFunction(() => document.getAnimations()
      .filter((a) => a.effect.getTiming().iterations === Infinity)
      .every((a) => a.playState === 'paused'), null, { timeout: 2000 });
    const { moves, paused } = await movesIn(page, 1000);
    assert.deepEqual(paused, [true, true], 'held between the steps');
    for (const count of moves) {
      assert.ok(count >= BREATH_FPS / 2 && count <= BREATH_FPS + 2, `moved ${count} times in 1 s`);
    }
  });

  test('blur stops them at their resting look; focus starts them again', async (t) => {
    const page = await readyPage(t);
    await blur(page);
    assert.deepEqual(await endless(page), []);
    assert.deepEqual(await resting(page), { glow: RESTING_GLOW, halo: RESTING_HALO });
    await focus(page);
    assert.deepEqual(await endless(page), RUNNING);
  });

  test('hidden stops them; visible with the focus starts them again', async (t) => {
    const page = await readyPage(t);
    await visibility(page, 'hidden');
    assert.deepEqual(await endless(page), []);
    await visibility(page, 'visible');
    assert.deepEqual(await endless(page), RUNNING);
  });

  test('reduced motion: none at all, and the resting look', async (t) => {
    const page = await readyPage(t, { reducedMotion: 'reduce' });
    assert.deepEqual(await endless(page), []);
    assert.deepEqual(await resting(page), { glow: RESTING_GLOW, halo: RESTING_HALO });
    await focus(page);
    assert.deepEqual(await endless(page), [], 'focus does not bring them back');
  });
});
