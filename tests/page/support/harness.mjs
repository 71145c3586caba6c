// Mounts the real page into a jsdom document with a fake backend, under node's mocked
// timers, and reads back what the user would see.
import { readFileSync } from 'node:fs';
import { setImmediate as macrotask } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';
import { FakeBackend } from './fake-backend.mjs';
import { mountRoot } from '../../../frontend/assets/lib/dom.js';
import { PageRoot } from '../../../frontend/assets/components/PageRoot.js';

export const INDEX_HTML = fileURLToPath(new URL('../../../frontend/index.html', import.meta.url));

// Lets every answer that is due run its continuations (they are promise jobs).
export async function settle() {
  for (let i = 0; i < 5; i++) await macrotask();
}

export class Page {
  // `t` is the test context: its timer and console mocks end with the test.
  constructor(t) {
    this.t = t;
    this.dom = new JSDOM(readFileSync(INDEX_HTML, 'utf8'), { url: 'http://127.0.0.1/' });
    this.window = this.dom.window;
    this.document = this.window.document;
    globalThis.window = this.window;
    globalThis.document = this.document;
    this.backend = new FakeBackend();
    this.window.backend = { App: this.backend.app };
    this.now = 0;
    this.log = [];
    for (const level of ['log', 'error']) {
      // Node's own warnings (the mocked timers are experimental) are not the page's.
      t.mock.method(console, level, (...args) => {
        if (!String(args[0]).startsWith('(node:')) this.log.push([level, ...args]);
      });
    }
    t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
    this.root = mountRoot(PageRoot, {}, this.document.getElementById('app'));
    t.after(() => this.root.unmount());
  }

  // Moves the clock on in small steps, letting answers run between the timers.
  async advance(ms, step = 50) {
    for (let done = 0; done < ms; done += step) {
      const slice = Math.min(step, ms - done);
      this.t.mock.timers.tick(slice);
      this.now += slice;
      await settle();
    }
  }

  async answer(name, value) {
    this.backend.pendingCall(name).resolve(value);
    await settle();
  }

  async fail(name, message = `${name} could not be called`) {
    this.backend.pendingCall(name).reject(message);
    await settle();
  }

  $(selector) {
    return this.document.querySelector(selector);
  }

  async click(selector) {
    const element = this.$(selector);
    if (!element) throw new Error(`nothing to click at ${selector}`);
    element.click();
    await settle();
  }

  // The console lines written since the start, as plain text ("level: item item").
  consoleLines() {
    return this.log.map(([level, ...items]) => `${level}: ${items.map(String).join(' ')}`);
  }

  // What the launcher view shows: one plain object, so a whole situation compares in
  // one assertion and a mismatch prints as a readable diff.
  launcher() {
    const q = (s) => this.$(s);
    const button = (s) => q(s) && { disabled: q(s).disabled, label: q(s).textContent };
    const message = q('.status-message');
    const progress = q('.progress-section');
    return {
      settingsDisabled: q('.settings-btn').disabled,
      verify: button('.verify-btn'),
      update: button('.update-btn'),
      play: button('.play-btn'),
      message: message && { text: message.textContent, success: message.classList.contains('success') },
      progress: progress && {
        fill: q('.progress-fill').style.width,
        files: q('.progress-info span:first-child').textContent,
        bytes: q('.progress-info span:last-child').textContent,
      },
      readyBox: q('.status-ok')?.textContent ?? null,
      status: this.serverStatus(),
    };
  }

  serverStatus() {
    const q = (s) => this.$(s);
    const dot = q('.status-dot').classList;
    return {
      dot: dot.contains('online') ? 'online' : dot.contains('offline') ? 'offline' : 'none',
      text: `${q('.status-text').textContent} (${q('.status-text').classList.contains('online') ? 'online' : 'offline'})`,
      players: q('.players-count')?.textContent ?? null,
      latency: q('.latency')?.textContent ?? null,
    };
  }
}

export const OFFLINE = { dot: 'offline', text: 'Offline (offline)', players: null, latency: null };
