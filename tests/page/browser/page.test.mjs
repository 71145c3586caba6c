// The page in Debian's Chromium at the window's size (440 x 700), served over loopback
// with a fake backend: one screenshot per situation in artifacts/page/, the computed
// styles that matter, and the typeface actually in use.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openTab } from '../support/browser.mjs';
import { startPageServer } from '../support/server.mjs';

const ARTIFACTS = fileURLToPath(new URL('../../../artifacts/page/', import.meta.url));
const ONLINE = { online: true, players: 12, ping: 35 };
const OFFLINE = { online: false, players: 0, ping: 0 };

let server;
let context;
let closeBrowser;

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  server = await startPageServer();
  ({ context, close: closeBrowser } = await launchBrowser());
  // The page's timers run on a clock the tests move; CSS animations keep real time.
  await context.clock.install({ time: 0 });
});

after(async () => {
  await closeBrowser?.();
  await server?.close();
});

// A fresh page at "/" with the clock paused; page errors fail the test.
async function openPage(t) {
  const page = await openTab(context, t);
  await page.goto(server.url, { waitUntil: 'networkidle' });
  // Nothing is planned before the first answer, so jumping ahead a little is harmless.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
  return page;
}

// Waits until the running transitions and finite animations have ended.
const transitionsDone = (page) => page.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => a.effect.getTiming().iterations !== Infinity).map((a) => a.finished)));

const answer = (page, name, value) =>
  page.evaluate(([n, v]) => window.fake.pendingCall(n).resolve(v), [name, value]);
const answerAlways = (page, name, value) =>
  page.evaluate(([n, v]) => window.fake.answerAlways(n, v), [name, value]);
const callNames = (page) => page.evaluate(() => window.fake.names());
const style = (page, selector, property, pseudo = null) =>
  page.$eval(selector, (el, [p, ps]) => getComputedStyle(el, ps).getPropertyValue(p).trim(), [property, pseudo]);
const rect = (page, selector) => page.$eval(selector, (el) => el.getBoundingClientRect().toJSON());

async function shot(page, name, options = {}) {
  await page.evaluate(() => document.fonts.ready);
  return page.screenshot({ path: join(ARTIFACTS, `${name}.png`), animations: 'disabled', ...options });
}

async function started(t, needsUpdate, status = ONLINE) {
  const page = await openPage(t);
  await answer(page, 'NeedsUpdate', needsUpdate);
  await answer(page, 'GetServerStatus', status);
  await page.waitForSelector(status.online ? '.status-dot.online' : '.status-dot.offline');
  return page;
}

async function updatingAt40(t) {
  const page = await started(t, true);
  for (const [name, value] of [['TotalFiles', 1], ['TotalBytes', 734003200], ['DownloadedBytes', 293601280],
    ['DownloadedFiles', 0], ['DownloadPercent', 40]]) {
    await answerAlways(page, name, value);
  }
  await page.clock.runFor(2000); // the planned start at 1 s, the first tick at 2 s
  await page.waitForFunction(() => document.querySelector('.progress-info span:last-child')?.textContent === '280 MiB / 700 MiB');
  return page;
}

describe('situations', () => {
  test('starting', async (t) => {
    const page = await openPage(t);
    assert.equal(await page.isDisabled('.verify-btn'), true);
    assert.equal(await page.isDisabled('.play-btn'), true);
    assert.equal(await page.textContent('.status-text'), 'Offline');
    await shot(page, 'starting');
  });

  test('up to date, server online', async (t) => {
    const page = await started(t, false);
    await page.waitForSelector('.status-ok');
    assert.equal(await style(page, '.status-dot', 'animation-name', '::after'), 'pulse');
    assert.equal(await style(page, '.status-dot', 'background-color'), 'rgb(77, 208, 225)');
    assert.equal(await style(page, '.status-text', 'color'), 'rgb(77, 208, 225)');
    await shot(page, 'up-to-date-online');
  });

  test('server offline', async (t) => {
    const page = await started(t, false, OFFLINE);
    assert.equal(await style(page, '.status-dot', 'animation-name', '::after'), 'none');
    assert.equal(await style(page, '.status-dot', 'background-color'), 'rgb(84, 110, 122)');
    assert.equal(await style(page, '.status-text', 'color'), 'rgb(84, 110, 122)');
    assert.equal(await page.$('.players-count'), null);
    assert.equal(await page.$('.latency'), null);
    await shot(page, 'status-offline');
  });

  test('update needed', async (t) => {
    const page = await started(t, true);
    assert.equal(await page.isEnabled('.update-btn'), true);
    assert.equal(await page.isDisabled('.play-btn'), true);
    await transitionsDone(page);
    assert.equal(await style(page, '.play-btn', 'opacity'), '0.45');
    await shot(page, 'update-needed');
  });

  test('updating at 40 %', async (t) => {
    const page = await updatingAt40(t);
    assert.equal(await page.textContent('.progress-info span:first-child'), '0 / 1 arquivos');
    assert.equal(await page.isDisabled('.settings-btn'), true);
    await transitionsDone(page);
    assert.equal(await style(page, '.settings-btn', 'opacity'), '0.4');
    await shot(page, 'updating-40');
    const bar = await page.$eval('.progress-bar', (el) => el.clientWidth);
    const fill = await rect(page, '.progress-fill');
    assert.ok(Math.abs(fill.width - bar * 0.4) < 0.5, `fill ${fill.width} px of ${bar} px`);
  });

  test('manual check finds an update: amber message', async (t) => {
    const page = await started(t, false);
    await page.click('.verify-btn');
    assert.equal(await page.textContent('.verify-btn span'), 'Verificando...');
    await shot(page, 'checking');
    await answer(page, 'NeedsUpdate', true);
    await page.waitForSelector('.status-message');
    assert.equal(await style(page, '.status-message', 'color'), 'rgb(240, 192, 64)');
    await shot(page, 'check-found-update');
  });

  test('manual check finds none: cyan message', async (t) => {
    const page = await started(t, false);
    await page.click('.verify-btn');
    await answer(page, 'NeedsUpdate', false);
    await page.waitForSelector('.status-message.success');
    assert.equal(await style(page, '.status-message', 'color'), 'rgb(77, 208, 225)');
    assert.equal(await page.$('.status-ok'), null);
    await shot(page, 'check-up-to-date');
  });

  test('failed update: the amber retry message and the update button', async (t) => {
    const page = await updatingAt40(t);
    await answer(page, 'Update', null);
    await page.waitForSelector('.update-btn');
    assert.equal(await page.textContent('.status-message'), 'A atualização falhou. Tente novamente.');
    await shot(page, 'update-failed');
  });

  test('settings view', async (t) => {
    const page = await started(t, false);
    await page.click('.settings-btn');
    await answer(page, 'LocalEnabled', true);
    await page.waitForSelector('input[type=checkbox]:checked:enabled');
    await shot(page, 'settings');
    const back = await rect(page, 'main > button.close + button.close');
    assert.deepEqual([back.right, back.top, back.width, back.height], [432, 8, 48, 48], 'back button top right');
    assert.equal(await style(page, 'button.client', 'background-color'), 'rgb(78, 59, 245)');
  });

  // The launcher view covers the window with its own opaque picture, so the document's
  // pictures under it are not fetched (nor decoded) until the settings view shows them.
  test('the document\'s pictures come only with the settings view', async (t) => {
    const page = await context.newPage();
    const fetched = [];
    page.on('request', (request) => fetched.push(new URL(request.url()).pathname.split('/').pop()));
    t.after(() => page.close());
    await page.goto(server.url, { waitUntil: 'networkidle' });
    await page.waitForSelector('.main-container');
    const documentPictures = (names) => names.filter((name) => /^background(-alternate)?(-1x)?\.jpg$/.test(name));
    assert.deepEqual(documentPictures(fetched), []);
    assert.equal(await style(page, 'html', 'background-image'), 'none');
    assert.equal(await style(page, 'body', 'background-image'), 'none');

    await page.click('.settings-btn');
    await page.waitForLoadState('networkidle');
    assert.deepEqual(documentPictures(fetched).sort(), ['background-1x.jpg', 'background-alternate-1x.jpg']);
    assert.match(await style(page, 'html', 'background-image'), /background-alternate-1x\.jpg/);
    assert.match(await style(page, 'body', 'background-image'), /background-1x\.jpg/);
  });

  test('keyboard focus shows', async (t) => {
    const page = await started(t, false);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'scope-launcher settings-btn');
    await page.keyboard.press('Tab');
    assert.equal(await style(page, '.verify-btn', 'outline-style'), 'solid');
    const before = await rect(page, '.verify-btn');
    await shot(page, 'keyboard-focus');
    assert.deepEqual(await rect(page, '.verify-btn'), before, 'focus moves nothing');
  });
});

describe('layout', () => {
  test('panel and logo sizes', async (t) => {
    const page = await started(t, false);
    assert.equal(await style(page, '.launcher-panel', 'width'), '340px');
    const panel = await rect(page, '.launcher-panel');
    assert.equal(panel.width, 340 + 2 * 28 + 2);
    assert.equal(panel.left, (440 - panel.width) / 2, 'centred');
    await page.waitForFunction(() => document.querySelector('.main-logo').complete);
    const logo = await rect(page, '.main-logo');
    assert.equal(logo.width, 220);
    assert.ok(Math.abs(logo.height - 146.67) < 0.5, `logo height ${logo.height}`);
    assert.equal(logo.left + logo.width / 2, 220, 'logo centred');
  });

  test('the bar cuts off a fill above 100 %', async (t) => {
    const page = await updatingAt40(t);
    assert.equal(await style(page, '.progress-bar', 'overflow'), 'hidden');
    const bar = await rect(page, '.progress-bar');
    const inside = { x: bar.right - 31, y: bar.top + 1, width: 30, height: bar.height - 2 };
    const outside = { x: bar.right + 1, y: bar.top - 4, width: 24, height: bar.height + 8 };
    const at40 = { inside: await shot(page, 'bar-40', { clip: inside }), outside: await shot(page, 'bar-40-outside', { clip: outside }) };

    await answerAlways(page, 'DownloadPercent', 150);
    await page.clock.runFor(1000);
    await page.waitForFunction(() => document.querySelector('.progress-fill').style.width === '150%');
    await shot(page, 'updating-150');
    const fill = await rect(page, '.progress-fill');
    assert.ok(fill.right > bar.right + 100, 'the fill itself is wider than the bar');
    const at150 = { inside: await shot(page, 'bar-150', { clip: inside }), outside: await shot(page, 'bar-150-outside', { clip: outside }) };
    assert.ok(!at150.inside.equals(at40.inside), 'the bar is filled to its end');
    assert.ok(at150.outside.equals(at40.outside), 'nothing of the fill shows beyond the bar');
  });

  test('the exit button is hidden under the launcher view and shown with the settings view', async (t) => {
    const page = await started(t, false);
    const exitHit = () => page.evaluate(() => {
      const exit = document.querySelector('main > button.close');
      const r = exit.getBoundingClientRect();
      return exit.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
    });
    assert.equal(await exitHit(), false);
    await page.mouse.click(32, 32);
    assert.ok(!(await callNames(page)).includes('Exit'), 'a click in the corner does nothing');
    assert.ok(await page.evaluate(() => document.elementFromPoint(32, 32).closest('.main-container') !== null));

    await page.click('.settings-btn');
    assert.equal(await exitHit(), true);
    await page.mouse.click(32, 32);
    assert.equal((await callNames(page)).at(-1), 'Exit');
  });

  test('the settings button lies over the panel corner', async (t) => {
    const page = await started(t, false);
    const settings = await rect(page, '.settings-btn');
    assert.deepEqual([settings.right, settings.top, settings.width], [420, 20, 48]);
    const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y).closest('button')?.className,
      [settings.left + 4, settings.bottom - 4]);
    assert.equal(hit, 'scope-launcher settings-btn');
  });

  test('hover lifts an enabled action button only; the sweep plays on both', async (t) => {
    const page = await started(t, true); // play disabled, verify enabled
    await page.hover('.verify-btn');
    await transitionsDone(page);
    assert.equal(await style(page, '.verify-btn', 'transform'), 'matrix(1, 0, 0, 1, 0, -2)');
    assert.equal(await page.$eval('.verify-btn', (el) => getComputedStyle(el, '::before').transform),
      `matrix(1, 0, 0, 1, ${await page.$eval('.verify-btn', (el) => el.clientWidth)}, 0)`);
    await page.hover('.play-btn');
    await transitionsDone(page);
    assert.equal(await style(page, '.play-btn', 'transform'), 'none');
    assert.equal(await style(page, '.play-btn', 'box-shadow'), 'rgba(0, 172, 193, 0.45) 0px 4px 18px 0px');
    assert.notEqual(await page.$eval('.play-btn', (el) => getComputedStyle(el, '::before').transform),
      `matrix(1, 0, 0, 1, -${await page.$eval('.play-btn', (el) => el.clientWidth)}, 0)`, 'the sweep moved');
  });

  test('icons take their sizes and colours from the icon table', async (t) => {
    const page = await started(t, true);
    const icons = [
      ['.settings-btn svg', 32, 'rgb(144, 202, 249)', 'rgb(1, 111, 78)'],
      ['.verify-btn svg', 40, 'rgb(227, 242, 253)', 'none'],
      ['.update-btn svg', 16, 'rgb(26, 17, 0)', 'none'],
      ['.play-btn svg', 40, 'rgb(224, 247, 250)', 'none'],
      ['main > button.close svg', 32, 'rgb(115, 0, 0)', 'rgb(254, 95, 87)'],
    ];
    for (const [selector, size, stroke, fill] of icons) {
      const box = await rect(page, selector);
      const path = `${selector} path`;
      assert.deepEqual([box.width, box.height, await style(page, path, 'stroke'), await style(page, path, 'fill')],
        [size, size, stroke, fill], selector);
    }
  });

  test('every element inherits the drag property, buttons included', async (t) => {
    const page = await started(t, true);
    for (const selector of ['body', 'main', '.main-container', '.settings-btn', '.update-btn', '.play-btn', '.status-text']) {
      assert.equal(await style(page, selector, '--window-draggable'), 'drag', selector);
    }
  });
});

test('the Nunito face is loaded from the page and used by the page text', async (t) => {
  const page = await started(t, false);
  const faces = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].map((f) => [f.family.replace(/"/g, ''), f.weight, f.style, f.status]);
  });
  assert.deepEqual(faces, [['Nunito', '400', 'normal', 'loaded']]);
  assert.ok(await page.evaluate(() => document.fonts.check('13px Nunito')));
  assert.ok(server.requests.includes('/assets/fonts/nunito-latin-400-normal.woff2'));
  assert.match(await style(page, '.status-text', 'font-family'), /^Nunito,/);
  // The same text is laid out wider or narrower than in the fallback face.
  const widths = await page.evaluate(() => ['Nunito', 'sans-serif'].map((family) => {
    const span = document.createElement('span');
    span.style.font = `16px ${family}`;
    span.textContent = 'Cliente atualizado e pronto para jogar';
    document.body.append(span);
    const width = span.getBoundingClientRect().width;
    span.remove();
    return width;
  }));
  assert.notEqual(widths[0], widths[1]);
});
