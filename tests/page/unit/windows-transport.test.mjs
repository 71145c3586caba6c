// The Windows window's transport (src/shell/wv2.window.cpp, kChannel, inside the shared
// transport of src/shell/bridge.cpp), run in jsdom with a stand-in for WebView2's
// window.chrome.webview: each document asks for its own key with a nonce, waits for it,
// takes only the answer bearing its nonce, and no page script sees a key, even one that
// hooked what the answer passes through.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { webcrypto } from 'node:crypto';
import { JSDOM } from 'jsdom';

const ROOT = fileURLToPath(new URL('../../../', import.meta.url));
const rawString = (file, name) => {
  const source = readFileSync(join(ROOT, file), 'utf8');
  const found = source.match(new RegExp(`${name} =\\s*R"js\\(([\\s\\S]*?)\\)js"`));
  assert.ok(found, `${name} in ${file}`);
  return found[1];
};
const TRANSPORT = rawString('src/shell/bridge.cpp', 'kTransportScript')
  .replace('@CHANNEL@', rawString('src/shell/wv2.window.cpp', 'kChannel'))
  .replace('@KEY@', '')
  .replaceAll('@TRANSPORT@', '__kestruneTransport');
const KEY = '0123456789abcdef0123456789abcdef';

// A top document of the page origin with the transport run at its creation, as the
// runtime runs the script; `toHost` holds what it posted.
function openDocument() {
  const dom = new JSDOM('<!doctype html>', { runScripts: 'outside-only', url: 'https://kestrune.localhost/' });
  const window = dom.window;
  Object.defineProperty(window, 'crypto', { value: webcrypto });
  const webview = new window.EventTarget();
  const toHost = [];
  webview.postMessage = (text) => toHost.push(text);
  window.chrome = { webview };
  window.eval(TRANSPORT);
  const fromHost = (data) => webview.dispatchEvent(new window.MessageEvent('message', { data }));
  return { window, toHost, fromHost };
}

test('a document asks for its key with a nonce of its own and sends nothing else until it has it', () => {
  const first = openDocument();
  const second = openDocument();
  assert.equal(first.toHost.length, 1);
  assert.match(first.toHost[0], /^kestrune-key-request [0-9a-f]{32}$/);
  assert.notEqual(first.toHost[0], second.toHost[0], 'every document its own nonce');

  first.window.eval(`
    const send = window.__kestruneTransport();
    window.answers = [];
    send({ kind: "call", name: "App.NeedsUpdate", args: [], id: "App.NeedsUpdate-1" }, (t) => answers.push(t));
  `);
  assert.equal(first.toHost.length, 1, 'the call waits for the key');

  const nonce = first.toHost[0].split(' ')[1];
  const otherNonce = second.toHost[0].split(' ')[1];
  first.fromHost(`kestrune-key ${otherNonce} ${'f'.repeat(32)}`);
  assert.equal(first.toHost.length, 1, "another document's key is not taken");
  first.fromHost(`kestrune-key ${nonce} ${KEY}`);
  assert.deepEqual(first.toHost.slice(1), [
    `{"key":"${KEY}","origin":"https://kestrune.localhost","kind":"call","name":"App.NeedsUpdate","args":[],"id":"App.NeedsUpdate-1"}`,
  ]);
  first.fromHost('{"id":"App.NeedsUpdate-1","result":true}');
  assert.deepEqual(Array.from(first.window.answers), ['{"id":"App.NeedsUpdate-1","result":true}']);
});

test('no page script sees a key answer, even through hooks set before it arrives', () => {
  const page = openDocument();
  page.window.eval(`
    window.seen = [];
    chrome.webview.addEventListener("message", (event) => seen.push(event.data));
    const slice = String.prototype.slice;
    String.prototype.slice = function (...args) { seen.push(String(this)); return slice.apply(this, args); };
    const data = Object.getOwnPropertyDescriptor(MessageEvent.prototype, "data").get;
    Object.defineProperty(MessageEvent.prototype, "data", { get() { const d = data.call(this); seen.push(d); return d; } });
    const stop = Event.prototype.stopImmediatePropagation;
    Event.prototype.stopImmediatePropagation = function () { seen.push(data.call(this)); return stop.call(this); };
    Reflect.apply = () => { seen.push("Reflect.apply"); };
  `);
  const nonce = page.toHost[0].split(' ')[1];
  page.fromHost(`kestrune-key ${'0'.repeat(32)} ${'e'.repeat(32)}`);
  page.fromHost(`kestrune-key ${nonce} ${KEY}`);
  page.window.eval(`window.__kestruneTransport()({ kind: "drag" }, () => {});`);
  assert.equal(page.toHost.at(-1), `{"key":"${KEY}","origin":"https://kestrune.localhost","kind":"drag"}`);
  const seen = page.window.seen.join('\n');
  assert.ok(!seen.includes(KEY), seen);
  assert.ok(!seen.includes('kestrune-key '), seen);
});
