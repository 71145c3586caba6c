// The Linux side of the stand-in WebView2 runtime: Debian's Chromium driven over the
// DevTools protocol for the library (EmbeddedBrowserWebView.dll) a Windows program loads
// under wine. One line of JSON per message both ways over 127.0.0.1; the first line of a
// connection carries the token.
//
//   node broker.mjs serve PORT TOKEN [--hold-first-load-ms N]
//   node broker.mjs control PORT TOKEN '{"op": ...}'     one control, its answer printed
//
// Controls (for the tests): eval {expression}, rect {selector}, state, inject-message
// {source, json}, crash-renderer, kill-browser.
//
// Chromium gets no network at all: a dead proxy for every address and no name lookups.
// Every request the page makes is held (Fetch) and answered only with the host's response.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const [mode, portText, token, ...rest] = process.argv.slice(2);
const port = Number(portText);
const log = (...args) => console.error(new Date().toISOString().slice(11, 23), ...args);

function lines(socket, onLine) {
  let buffer = '';
  socket.setEncoding('utf8');
  socket.on('data', (chunk) => {
    buffer += chunk;
    let end;
    while ((end = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 1);
      if (line.trim() === '') continue;
      try {
        onLine(JSON.parse(line));
      } catch (error) {
        log('bad line', line.slice(0, 200), String(error));
      }
    }
  });
}

if (mode === 'control') {
  const socket = net.connect(port, '127.0.0.1', () => {
    socket.write(JSON.stringify({ t: 'control', token, ...JSON.parse(rest[0] ?? '{}') }) + '\n');
  });
  lines(socket, (answer) => {
    console.log(JSON.stringify(answer));
    socket.end();
    process.exit(answer.error ? 1 : 0);
  });
  socket.on('error', (error) => {
    console.log(JSON.stringify({ error: String(error) }));
    process.exit(1);
  });
} else if (mode === 'serve') {
  const holdIndex = rest.indexOf('--hold-first-load-ms');
  const holdFirstLoad = holdIndex >= 0 ? Number(rest[holdIndex + 1]) : 0;
  serve(holdFirstLoad);
} else {
  console.error('usage: broker.mjs serve PORT TOKEN | control PORT TOKEN JSON');
  process.exit(2);
}

// The shim every document gets first: window.chrome.webview as WebView2 gives it.
const SHIM = `(() => {
  const post = globalThis.__kestruneStandInPost;
  if (typeof post !== 'function') return;
  try { delete globalThis.__kestruneStandInPost; } catch {}
  const target = new EventTarget();
  const webview = {
    postMessage(message) {
      const text = JSON.stringify(message);
      if (text === undefined) throw new TypeError('postMessage: the message cannot be serialized');
      post(text);
    },
    addEventListener: (type, listener, options) => target.addEventListener(type, listener, options),
    removeEventListener: (type, listener, options) => target.removeEventListener(type, listener, options),
  };
  Object.defineProperty(globalThis, '__kestruneStandInDeliver', {
    value: (text) => target.dispatchEvent(new MessageEvent('message', { data: JSON.parse(text) })),
  });
  if (!globalThis.chrome) globalThis.chrome = {};
  Object.defineProperty(globalThis.chrome, 'webview', { value: webview, enumerable: true });
})();`;

function serve(holdFirstLoad) {
  let session = null; // the library's connection: one at a time
  const server = net.createServer((socket) => {
    socket.on('error', () => {});
    let first = true;
    lines(socket, (message) => {
      if (first) {
        first = false;
        if (message.token !== token) {
          log('wrong token; connection dropped');
          socket.destroy();
          return;
        }
        if (message.t === 'control') {
          control(session, message)
            .then((answer) => socket.end(JSON.stringify(answer) + '\n'))
            .catch((error) => socket.end(JSON.stringify({ error: String(error) }) + '\n'));
          return;
        }
        if (message.t === 'hello') {
          session?.end();
          session = new Session(socket, holdFirstLoad);
          log('library connected');
        }
        return;
      }
      session?.handle(message);
    });
    socket.on('close', () => {
      if (session?.socket === socket) {
        log('library gone');
        session.end();
        session = null;
      }
    });
  });
  server.listen(port, '127.0.0.1', () => log(`broker listening on 127.0.0.1:${port}`));
  const stop = async () => {
    await session?.end();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

async function control(session, message) {
  if (!session?.cdp) return { error: 'no web view' };
  const { cdp } = session;
  switch (message.op) {
    case 'eval': {
      const { result, exceptionDetails } = await cdp.send('Runtime.evaluate', {
        expression: message.expression, returnByValue: true, awaitPromise: true,
      });
      if (exceptionDetails) return { error: exceptionDetails.exception?.description ?? exceptionDetails.text };
      return { value: result.value ?? null };
    }
    case 'rect': {
      const { result } = await cdp.send('Runtime.evaluate', {
        expression: `(() => { const e = document.querySelector(${JSON.stringify(message.selector)});
          if (!e) return null; const r = e.getBoundingClientRect();
          return { x: r.x, y: r.y, width: r.width, height: r.height }; })()`,
        returnByValue: true,
      });
      return { value: result.value ?? null };
    }
    case 'state':
      return {
        value: {
          url: session.mainUrl, pages: session.context.pages().length, viewport: session.viewport,
          screencast: session.screencasting, frames: session.frameCount,
        },
      };
    case 'inject-message':
      // A message as a document at `source` would send it (a frame of another origin).
      session.send({ t: 'message', source: message.source, json: message.json });
      return { value: 'sent' };
    case 'crash-renderer':
      cdp.send('Page.crash').catch(() => {});
      return { value: 'crashing' };
    case 'kill-browser':
      session.chromium.kill('SIGKILL');
      return { value: 'killed' };
    default:
      return { error: `unknown control ${message.op}` };
  }
}

class Session {
  constructor(socket, holdFirstLoad) {
    this.socket = socket;
    this.holdFirstLoad = holdFirstLoad;
    this.setup = Promise.resolve();
    this.navigations = new Map(); // Fetch request id -> navigation id
    this.lastNavigation = 0;
    this.currentNavigation = 0;
    this.failedNavigations = new Set();
    this.frameUrls = new Map();
    this.contextFrames = new Map();
    this.pendingWindows = [];
    this.completedOnce = false;
    this.closing = false;
    this.viewport = { width: 1, height: 1, zoom: 1 };
    this.visible = true;
    this.screencasting = false;
    this.frameCount = 0;
  }

  send(message) {
    if (!this.socket.destroyed) this.socket.write(JSON.stringify(message) + '\n');
  }

  // Ends Chromium and removes its profile.
  async end() {
    this.closing = true;
    clearInterval(this.topUp);
    const exited = this.chromium && this.chromium.exitCode === null && this.chromium.signalCode === null
      ? new Promise((resolve) => this.chromium.once('exit', resolve)) : Promise.resolve();
    this.chromium?.kill('SIGKILL');
    await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 3000))]);
    if (this.profile) rmSync(this.profile, { recursive: true, force: true });
  }

  handle(message) {
    // Creation runs in order; everything else at once (an answer must never wait
    // behind a call that waits for it).
    const run = (work) => work().catch((error) => log(`${message.t}: ${error}`));
    switch (message.t) {
      case 'start-browser':
        this.setup = this.setup.then(() => run(() => this.startBrowser(message)));
        return;
      case 'create-view':
        this.setup = this.setup.then(() => run(() => this.createView()));
        return;
      default:
        this.setup.then(() => run(() => this.onLibrary(message)));
    }
  }

  async startBrowser(message) {
    log('start the browser; host arguments:', message.arguments, 'user data folder:', message.userDataFolder);
    this.profile = mkdtempSync(join(tmpdir(), 'standin-chromium-'));
    this.chromium = spawn(CHROMIUM, [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-features=IsolateOrigins,site-per-process', '--hide-scrollbars', '--force-color-profile=srgb',
      '--proxy-server=127.0.0.1:9', '--proxy-bypass-list=<-loopback>', '--host-resolver-rules=MAP * ~NOTFOUND',
      '--window-size=440,700', '--remote-debugging-port=0', `--user-data-dir=${this.profile}`, 'about:blank',
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    const endpoint = await new Promise((resolve, reject) => {
      let text = '';
      this.chromium.stderr.setEncoding('utf8');
      this.chromium.stderr.on('data', (chunk) => {
        text += chunk;
        const found = /DevTools listening on (ws:\/\/\S+)/.exec(text);
        if (found) resolve(found[1]);
      });
      this.chromium.on('exit', () => reject(new Error(`chromium ended: ${text.slice(-500)}`)));
    });
    this.chromium.on('exit', (code, signal) => {
      log(`chromium exited (${code ?? signal})`);
      if (!this.closing) this.send({ t: 'process-failed', kind: 0 });
    });
    this.browser = await chromium.connectOverCDP(endpoint);
    this.context = this.browser.contexts()[0];
    this.send({ t: 'ready', version: this.browser.version(), pid: this.chromium.pid });
  }

  async createView() {
    const page = this.context.pages()[0] ?? (await this.context.newPage());
    this.page = page;
    const cdp = await this.context.newCDPSession(page);
    this.cdp = cdp;
    cdp.on('Fetch.requestPaused', (event) => this.onRequest(event));
    cdp.on('Page.frameNavigated', ({ frame }) => {
      this.frameUrls.set(frame.id, frame.url + (frame.urlFragment ?? ''));
      if (!frame.parentId) {
        this.mainUrl = frame.url;
        if (!frame.url.startsWith('chrome-error:')) this.send({ t: 'source', url: frame.url });
      }
    });
    cdp.on('Page.loadEventFired', () => this.onLoad());
    cdp.on('Runtime.executionContextCreated', ({ context }) => {
      this.contextFrames.set(context.id, context.auxData?.frameId);
    });
    cdp.on('Runtime.bindingCalled', ({ name, payload, executionContextId }) => {
      if (name !== '__kestruneStandInPost') return;
      const source = this.frameUrls.get(this.contextFrames.get(executionContextId)) ?? '';
      this.send({ t: 'message', source, json: payload });
    });
    cdp.on('Runtime.consoleAPICalled', ({ type, args }) => {
      log(`console.${type}:`, args.map((a) => a.value ?? a.description ?? '').join(' ').slice(0, 300));
    });
    cdp.on('Runtime.exceptionThrown', ({ exceptionDetails }) => {
      log('page exception:', exceptionDetails.exception?.description?.slice(0, 300) ?? exceptionDetails.text);
    });
    cdp.on('Page.windowOpen', ({ url, userGesture }) => this.onWindowOpen(url, userGesture));
    cdp.on('Inspector.targetCrashed', () => {
      log('the renderer crashed');
      this.send({ t: 'process-failed', kind: 1 });
    });
    cdp.on('Page.screencastFrame', ({ data, metadata, sessionId }) => {
      cdp.send('Page.screencastFrameAck', { sessionId }).catch(() => {});
      this.frameCount += 1;
      this.lastFrameAt = Date.now();
      this.send({ t: 'frame', data, width: metadata.deviceWidth, height: metadata.deviceHeight });
    });
    // The screencast sends nothing for a while after a still page changes (seen when the
    // settings view replaces the animated launcher view): a quiet screencast is topped up
    // with a screenshot of the page as it is.
    this.lastFrameAt = Date.now();
    this.topUp = setInterval(async () => {
      if (!this.screencasting || this.closing || this.toppingUp || Date.now() - this.lastFrameAt < 400) return;
      this.toppingUp = true;
      try {
        const { data } = await cdp.send('Page.captureScreenshot', { format: 'jpeg', quality: 92 });
        this.lastFrameAt = Date.now();
        this.send({ t: 'frame', data, width: this.viewport.width, height: this.viewport.height });
      } catch {
        // between documents, or the renderer is gone: the next round tries again
      } finally {
        this.toppingUp = false;
      }
    }, 200);
    this.context.on('page', (popup) => this.onPopup(popup));

    await cdp.send('Page.enable');
    await cdp.send('Inspector.enable');
    await cdp.send('Runtime.addBinding', { name: '__kestruneStandInPost' });
    await cdp.send('Runtime.enable');
    await cdp.send('Page.addScriptToEvaluateOnNewDocument', { source: SHIM });
    await cdp.send('Fetch.enable', { patterns: [{ urlPattern: '*', requestStage: 'Request' }] });
    const { frameTree } = await cdp.send('Page.getFrameTree');
    this.mainFrame = frameTree.frame.id;
    this.send({ t: 'view-ready' });
  }

  onRequest(event) {
    const { requestId, request, frameId, resourceType } = event;
    let frame = '';
    let navigation = 0;
    if (resourceType === 'Document') {
      frame = frameId === this.mainFrame ? 'main' : 'sub';
      navigation = ++this.lastNavigation;
      this.navigations.set(requestId, { navigation, frame });
    }
    this.send({
      t: 'request', rid: requestId, url: request.url + (request.urlFragment ?? ''), method: request.method,
      headers: request.headers, type: resourceType, frame, navigation,
    });
  }

  onLoad() {
    if (this.mainUrl?.startsWith('chrome-error:')) return;
    const navigation = this.currentNavigation;
    const report = () => this.send({ t: 'completed', navigation, success: true, status: 0, url: this.mainUrl });
    if (!this.completedOnce && this.holdFirstLoad > 0) {
      log(`holding the first load's completion for ${this.holdFirstLoad} ms`);
      setTimeout(report, this.holdFirstLoad);
    } else {
      report();
    }
    this.completedOnce = true;
  }

  async onWindowOpen(url, userGesture) {
    const rid = `w${this.pendingWindows.length + 1}`;
    let answer;
    const answered = new Promise((resolve) => (answer = resolve));
    this.pendingWindows.push({ rid, answer, answered });
    log(`new window requested: ${url}`);
    this.send({ t: 'new-window', rid, url, user: userGesture });
  }

  async onPopup(popup) {
    const pending = this.pendingWindows.shift();
    const handled = pending ? await pending.answered : false;
    if (handled) {
      log('new window handled by the host: closed');
      await popup.close().catch(() => {});
    } else {
      log('new window left open (not handled by the host)');
    }
  }

  async onLibrary(message) {
    const { cdp } = this;
    switch (message.t) {
      case 'fulfill': {
        const navigation = this.navigations.get(message.rid);
        if (navigation?.frame === 'main') this.currentNavigation = navigation.navigation;
        await cdp.send('Fetch.fulfillRequest', {
          requestId: message.rid, responseCode: message.status,
          ...(message.reason ? { responsePhrase: message.reason } : {}),
          responseHeaders: message.headers, body: message.body,
        });
        return;
      }
      case 'fail': {
        const navigation = this.navigations.get(message.rid);
        await cdp.send('Fetch.failRequest', { requestId: message.rid, errorReason: message.reason });
        if (navigation?.frame === 'main' && !message.cancelled) {
          // The host gave no answer: the navigation fails as one that cannot connect.
          this.send({ t: 'completed', navigation: navigation.navigation, success: false, status: 12 });
        }
        return;
      }
      case 'navigate':
        await cdp.send('Page.navigate', { url: message.url });
        return;
      case 'reload':
        await cdp.send('Page.reload');
        return;
      case 'stop':
        await cdp.send('Page.stopLoading');
        return;
      case 'add-script': {
        try {
          const { identifier } = await cdp.send('Page.addScriptToEvaluateOnNewDocument', { source: message.source });
          this.send({ t: 'script-added', id: message.id, identifier });
        } catch (error) {
          this.send({ t: 'script-added', id: message.id, error: String(error) });
        }
        return;
      }
      case 'remove-script':
        await cdp.send('Page.removeScriptToEvaluateOnNewDocument', { identifier: message.identifier });
        return;
      case 'eval': {
        try {
          const { result, exceptionDetails } = await cdp.send('Runtime.evaluate', {
            expression: message.source, returnByValue: true,
          });
          if (exceptionDetails) {
            this.send({ t: 'eval-result', id: message.id, error: exceptionDetails.text });
          } else {
            const json = result.type === 'undefined' ? 'null' : JSON.stringify(result.value ?? null);
            this.send({ t: 'eval-result', id: message.id, json });
          }
        } catch (error) {
          this.send({ t: 'eval-result', id: message.id, error: String(error) });
        }
        return;
      }
      case 'post':
        await cdp.send('Runtime.evaluate', {
          expression: `globalThis.__kestruneStandInDeliver?.(${JSON.stringify(message.json)})`,
        });
        return;
      case 'new-window-answer': {
        const pending = this.pendingWindows.find((p) => p.rid === message.rid);
        pending?.answer(message.handled);
        return;
      }
      case 'bounds': {
        const zoom = message.zoom > 0 ? message.zoom : 1;
        this.viewport = { width: message.width, height: message.height, zoom };
        const width = Math.max(1, Math.round(message.width / zoom));
        const height = Math.max(1, Math.round(message.height / zoom));
        // The browser's own window takes the size too: fixed backgrounds and the screen
        // follow it, not the emulated viewport.
        const { windowId } = await cdp.send('Browser.getWindowForTarget');
        await cdp.send('Browser.setWindowBounds', { windowId, bounds: { width, height } }).catch(() => {});
        await cdp.send('Emulation.setDeviceMetricsOverride', {
          width, height, deviceScaleFactor: zoom, mobile: false, screenWidth: width, screenHeight: height,
        });
        await this.screencast();
        return;
      }
      case 'visible':
        this.visible = message.value;
        await this.screencast();
        return;
      case 'background':
        await cdp.send('Emulation.setDefaultBackgroundColorOverride', {
          color: { r: message.r, g: message.g, b: message.b, a: 1 },
        });
        return;
      case 'setting':
        if (message.name === 'IsScriptEnabled') {
          await cdp.send('Emulation.setScriptExecutionDisabled', { value: !message.value });
        }
        return;
      case 'mouse':
        await cdp.send('Input.dispatchMouseEvent', {
          type: message.type, x: message.x, y: message.y, button: message.button, buttons: message.buttons,
          clickCount: message.clickCount, modifiers: message.modifiers,
          ...(message.type === 'mouseWheel' ? { deltaX: 0, deltaY: message.deltaY } : {}),
        });
        return;
      case 'key':
        if (message.type === 'char') {
          await cdp.send('Input.dispatchKeyEvent', {
            type: 'char', text: message.text, unmodifiedText: message.text, modifiers: message.modifiers,
          });
        } else {
          await cdp.send('Input.dispatchKeyEvent', {
            type: message.type, windowsVirtualKeyCode: message.code, nativeVirtualKeyCode: message.code,
            modifiers: message.modifiers,
          });
        }
        return;
      case 'close':
        log('the host closed the web view');
        this.closing = true;
        await cdp.send('Page.stopScreencast').catch(() => {});
        return;
      default:
        log('unknown message', message.t);
    }
  }

  // Frames while the view is visible, at the viewport's size; one change at a time.
  screencast() {
    const next = (this.screencastChange ?? Promise.resolve()).then(() => this.restartScreencast());
    this.screencastChange = next.catch(() => {});
    return next;
  }

  async restartScreencast() {
    const want = this.visible && !this.closing;
    const size = `${this.viewport.width}x${this.viewport.height}`;
    if (want && this.screencasting && this.screencastSize === size) return;
    // A new size needs a new screencast.
    if (this.screencasting) await this.cdp.send('Page.stopScreencast').catch(() => {});
    this.screencasting = false;
    // Chromium refuses it while the page is between documents: again a little later.
    for (let attempt = 0; want && !this.screencasting && attempt < 20; attempt += 1) {
      try {
        await this.cdp.send('Page.startScreencast', {
          format: 'jpeg', quality: 92, maxWidth: this.viewport.width, maxHeight: this.viewport.height,
          everyNthFrame: 1,
        });
        this.screencasting = true;
        this.screencastSize = size;
      } catch (error) {
        if (attempt === 19) throw error;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
  }

}
