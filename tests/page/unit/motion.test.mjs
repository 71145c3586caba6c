// The endless animations stop while nobody looks at the window and start again when the
// window is active; the status timer and the download poll go on meanwhile.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Page } from '../support/harness.mjs';
import { PAUSED_CLASS, watchMotion } from '../../../frontend/assets/lib/motion.js';

const ONLINE = { online: true, players: 12, ping: 35 };
const COUNTERS = ['TotalFiles', 'TotalBytes', 'DownloadedBytes', 'DownloadedFiles', 'DownloadPercent'];

// A page whose window state the test sets: focus and visibility as the web view reports them.
function watchedPage(t, { focused = true, visibility = 'visible' } = {}) {
  const page = new Page(t);
  const win = page.window;
  const doc = page.document;
  const state = { focused, visibility };
  Object.defineProperty(doc, 'hasFocus', { configurable: true, value: () => state.focused });
  Object.defineProperty(doc, 'visibilityState', { configurable: true, get: () => state.visibility });
  const stop = watchMotion(win);
  t.after(stop);
  page.paused = () => doc.documentElement.classList.contains(PAUSED_CLASS);
  page.focus = (value) => {
    state.focused = value;
    win.dispatchEvent(new win.FocusEvent(value ? 'focus' : 'blur'));
  };
  page.visibility = (value, { focused: nowFocused } = {}) => {
    state.visibility = value;
    if (nowFocused !== undefined) state.focused = nowFocused;
    doc.dispatchEvent(new win.Event('visibilitychange'));
  };
  return page;
}

describe('pause and resume', () => {
  test('at load: paused unless the window is visible and has the focus', async (t) => {
    const cases = [
      { focused: true, visibility: 'visible', paused: false },
      { focused: false, visibility: 'visible', paused: true },
      { focused: true, visibility: 'hidden', paused: true },
      { focused: false, visibility: 'hidden', paused: true },
    ];
    for (const c of cases) {
      await t.test(JSON.stringify(c), (st) => {
        const page = watchedPage(st, c);
        assert.equal(page.paused(), c.paused);
      });
    }
  });

  test('blur pauses, focus resumes, as often as they come', (t) => {
    const page = watchedPage(t);
    const seen = [];
    for (const focused of [false, true, false, false, true, true]) {
      page.focus(focused);
      seen.push(page.paused());
    }
    assert.deepEqual(seen, [true, false, true, true, false, false]);
  });

  test('hidden (minimised) pauses; shown again resumes only if the window has the focus', (t) => {
    const page = watchedPage(t);
    page.visibility('hidden');
    assert.equal(page.paused(), true, 'hidden');
    page.visibility('visible', { focused: true });
    assert.equal(page.paused(), false, 'shown with the focus');
    page.visibility('hidden', { focused: false });
    page.visibility('visible', { focused: false });
    assert.equal(page.paused(), true, 'shown behind another window');
    page.focus(true);
    assert.equal(page.paused(), false, 'then activated');
  });

  test('a focus event while hidden does not resume', (t) => {
    const page = watchedPage(t, { visibility: 'hidden' });
    page.focus(true);
    assert.equal(page.paused(), true);
  });

  test('stopping the watch removes the class and the listeners', (t) => {
    const page = watchedPage(t, { focused: false });
    const stop = watchMotion(page.window);
    stop();
    assert.equal(page.paused(), false);
    page.focus(false);
    assert.equal(page.paused(), true, 'the first watch still listens');
  });
});

describe('timers go on while paused', () => {
  test('the 30 s status refresh', async (t) => {
    const page = watchedPage(t);
    await page.answer('NeedsUpdate', false);
    await page.answer('GetServerStatus', ONLINE);
    page.focus(false);
    const mark = page.backend.calls.length;
    await page.advance(30000, 500);
    assert.deepEqual(page.backend.since(mark), ['GetServerStatus']);
    await page.answer('GetServerStatus', { online: false, players: 0, ping: 0 });
    assert.equal(page.serverStatus().dot, 'offline', 'the answer still shows');
  });

  test('the download poll and its end', async (t) => {
    const page = watchedPage(t);
    await page.answer('NeedsUpdate', true);
    await page.answer('GetServerStatus', ONLINE);
    page.visibility('hidden', { focused: false });
    await page.advance(1000);
    assert.ok(page.backend.names().includes('Update'), 'the automatic start ran');
    await page.advance(1000);
    for (const [i, name] of COUNTERS.entries()) await page.answer(name, [1, 100, 100, 1, 100][i]);
    assert.equal(page.launcher().progress, null, 'the poll saw the update complete');
    assert.equal(page.launcher().play.disabled, false);
    assert.equal(page.paused(), true);
  });
});
