// The document, the element trees, the scoping of the components' styles, the icons,
// the switch between the views and the settings view.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { Page } from '../support/harness.mjs';

const FRONTEND = new URL('../../../frontend/', import.meta.url);
const HEROICONS = new URL('../../../node_modules/heroicons/24/outline/', import.meta.url);

// An element tree as text lines, one element per line, indented by depth:
// "tag.class.class" (scope classes left out), with the text of leaf elements.
function outline(element, depth = 0, skip = (el) => false) {
  const classes = [...element.classList].filter((c) => !c.startsWith('scope-'));
  const own = [...element.childNodes].filter((n) => n.nodeType === 3).map((n) => n.data).join('');
  const line = `${'  '.repeat(depth)}${element.localName}${classes.map((c) => `.${c}`).join('')}` +
    (own && element.children.length === 0 ? ` "${own}"` : '');
  if (skip(element)) return [line];
  return [line, ...[...element.children].flatMap((child) => outline(child, depth + 1, skip))];
}
const iconsFolded = (el) => el.localName === 'svg';

describe('document', () => {
  test('head, body and the files the head loads', (t) => {
    const page = new Page(t);
    const doc = page.document;
    assert.equal(doc.documentElement.lang, 'en');
    assert.equal(doc.characterSet, 'UTF-8');
    assert.equal(doc.querySelector('meta[name=viewport]').content, 'width=device-width, initial-scale=1.0');
    assert.equal(doc.title, 'Tallowen Launcher');
    const scripts = [...doc.querySelectorAll('script')];
    const sheets = [...doc.querySelectorAll('link[rel=stylesheet]')];
    assert.deepEqual(scripts.map((s) => [s.type, s.getAttribute('src')]), [['module', './assets/main.js']]);
    assert.deepEqual(sheets.map((s) => s.getAttribute('href')), ['./assets/style.css']);
    for (const path of ['assets/main.js', 'assets/style.css']) {
      assert.ok(existsSync(new URL(path, FRONTEND)), `${path} exists`);
    }
    assert.equal(doc.body.style.getPropertyValue('--window-draggable').trim(), 'drag');
  });

  test('no rule of the page resets the drag property', () => {
    const sources = ['assets/style.css', 'assets/components/PageRoot.js', 'assets/components/LauncherView.js',
      'assets/components/SettingsView.js'].map((p) => readFileSync(new URL(p, FRONTEND), 'utf8'));
    for (const source of sources) assert.ok(!source.includes('--window-draggable'));
  });

  test('the style sheet names fonts and pictures that exist', () => {
    const css = readFileSync(new URL('assets/style.css', FRONTEND), 'utf8');
    const urls = [...css.matchAll(/url\("([^"]+)"\)/g)].map((m) => m[1]);
    assert.deepEqual(urls, ['fonts/nunito-latin-400-normal.woff2', 'images/background-alternate-1x.jpg',
      'images/background-alternate.jpg', 'images/background-1x.jpg', 'images/background.jpg']);
    for (const url of urls) assert.ok(existsSync(new URL(`assets/${url}`, FRONTEND)), url);
  });
});

describe('element trees', () => {
  test('the page root and the launcher view with every conditional element shown', async (t) => {
    const page = new Page(t);
    await page.answer('NeedsUpdate', true);
    await page.answer('GetServerStatus', { online: true, players: 5, ping: 20 });
    // Bring the progress section and the message box in at the same time.
    await page.advance(1000);
    page.backend.pendingCall('Update').resolve(null);
    await page.advance(1000);
    for (const [name, value] of [['TotalFiles', 1], ['TotalBytes', 10], ['DownloadedBytes', 0], ['DownloadedFiles', 0],
      ['DownloadPercent', 0]]) await page.answer(name, value);
    assert.ok(page.$('.status-message'), 'failure message');
    const tree = outline(page.$('#app > main'), 0, iconsFolded);
    assert.deepEqual(tree, [
      'main',
      '  button.close',
      '    svg',
      '  div.main-container',
      '    button.settings-btn',
      '      svg',
      '    div.launcher-panel',
      '      div.logo-section',
      '        img.main-logo',
      '      div.actions',
      '        button.action-btn.verify-btn',
      '          svg',
      '          span "Verificar Atualizações"',
      '        button.action-btn.update-btn',
      '          svg',
      '          span "Atualizar Cliente"',
      '        button.action-btn.play-btn',
      '          svg',
      '          span "Jogar"',
      '      div.status-message "A atualização falhou. Tente novamente."',
      '      div.server-status',
      '        div.status-indicator',
      '          span.status-dot.online',
      '          span.status-text.online "Online"',
      '          span.players-count "· 5 jogadores"',
      '        div.latency "Latência: 20 ms"',
    ]);
    const logo = page.$('.main-logo');
    assert.equal(logo.alt, 'Kestrune Logo');
    assert.match(logo.src, /\/assets\/images\/logo\.png$/);
  });

  test('the progress section, between the buttons and the server status', async (t) => {
    const page = new Page(t);
    await page.answer('NeedsUpdate', true);
    await page.answer('GetServerStatus', { online: false, players: 0, ping: 0 });
    await page.advance(1000);
    const panel = outline(page.$('.launcher-panel'), 0, iconsFolded);
    assert.deepEqual(panel.slice(panel.indexOf('  div.progress-section') - 1), [
      '      span "Jogar"',
      '  div.progress-section',
      '    div.progress-bar',
      '      div.progress-fill',
      '    div.progress-info',
      '      span "0 / 0 arquivos"',
      '      span "0 Bytes / 0 Bytes"',
      '  div.server-status',
      '    div.status-indicator',
      '      span.status-dot.offline',
      '      span.status-text.offline "Offline"',
    ]);
  });

  test('the settings view', async (t) => {
    const page = new Page(t);
    await page.click('.settings-btn');
    assert.deepEqual(outline(page.$('#app > main'), 0, iconsFolded), [
      'main',
      '  button.close',
      '    svg',
      '  button.close',
      '    svg',
      '  div',
      '    h1 "Settings"',
      '    button.client "Open client location"',
      '    label',
      '      input',
      '      span',
      '        br',
      '        em "(advanced, for developer use)"',
    ]);
    assert.equal(page.$('label span').firstChild.data, 'Enable local client');
    assert.equal(page.$('label input').type, 'checkbox');
  });

  test('every element carries the scope class of the component that made it', async (t) => {
    const page = new Page(t);
    const scopeOf = (el) => [...el.classList].filter((c) => c.startsWith('scope-'));
    const check = (root, expected) => {
      for (const el of [root, ...root.querySelectorAll('*')]) {
        const inIcon = el.closest('svg');
        assert.deepEqual(scopeOf(el), [inIcon ? 'scope-icon' : expected], `${el.localName}.${el.className?.baseVal ?? el.className}`);
      }
    };
    assert.deepEqual(scopeOf(page.$('main')), ['scope-root']);
    assert.deepEqual(scopeOf(page.$('main > button.close')), ['scope-root']);
    check(page.$('.main-container'), 'scope-launcher');
    await page.click('.settings-btn');
    check(page.$('main > div'), 'scope-settings');
    check(page.$('main > button.close + button.close'), 'scope-settings');
  });
});

describe('component styles', () => {
  // Every selector of a component's sheet must name the component's scope class on
  // its last compound (the element it styles), so the rule reaches only its elements.
  const scopes = { PageRoot: 'scope-root', LauncherView: 'scope-launcher', SettingsView: 'scope-settings' };

  test('every rule of a component names its scope class', async (t) => {
    const page = new Page(t);
    await page.click('.settings-btn'); // both views have been shown: all three sheets are in
    const sheets = [...page.document.querySelectorAll('style[data-component]')];
    assert.deepEqual(sheets.map((s) => s.dataset.component).sort(), ['LauncherView', 'PageRoot', 'SettingsView']);
    for (const style of sheets) {
      const scope = scopes[style.dataset.component];
      const rules = [...style.sheet.cssRules].filter((r) => r.selectorText);
      assert.ok(rules.length >= 3, `${style.dataset.component} has its rules`);
      for (const rule of rules) {
        for (const selector of rule.selectorText.split(',')) {
          const last = selector.trim().split(/\s*[>+~ ]\s*/).at(-1);
          assert.ok(last.includes(`.${scope}`), `${style.dataset.component}: "${selector.trim()}" does not name .${scope}`);
        }
      }
    }
  });

  test("the root's button rule does not reach the launcher view's buttons", async (t) => {
    const page = new Page(t);
    const rootButtons = [...page.document.querySelectorAll('button')].filter((b) => b.matches('button.scope-root'));
    assert.deepEqual(rootButtons.map((b) => b.className), ['scope-root close']);
  });

  test('the page brings the three animations it names', (t) => {
    const page = new Page(t);
    const style = page.$('style[data-component="LauncherView"]');
    const frames = [...style.sheet.cssRules].filter((r) => r.type === 7).map((r) => r.name).sort();
    assert.deepEqual(frames, ['fadeIn', 'glow', 'pulse']);
  });
});

describe('icons', () => {
  const icons = [
    { where: '.settings-btn', shape: 'cog-6-tooth', size: '32', fill: '#016f4e', stroke: 'currentColor' },
    { where: '.verify-btn', shape: 'arrow-path', size: '40', fill: 'none', stroke: 'currentColor' },
    { where: '.update-btn', shape: 'arrow-down-tray', size: '16', fill: 'none', stroke: 'currentColor' },
    { where: '.play-btn', shape: 'play-circle', size: '40', fill: 'none', stroke: 'currentColor' },
    { where: 'main > button.close', shape: 'x-circle', size: '32', fill: '#FE5F57', stroke: '#730000' },
  ];

  function checkIcon(svg, { where, shape, size, fill, stroke }) {
    const row = `icon in ${where}`;
    assert.ok(svg, row);
    assert.deepEqual(
      ['viewBox', 'width', 'height', 'fill', 'stroke', 'stroke-width'].map((a) => svg.getAttribute(a)),
      ['0 0 24 24', size, size, fill, stroke, '1.5'], row);
    const source = readFileSync(new URL(`${shape}.svg`, HEROICONS), 'utf8');
    const expected = [...source.matchAll(/ d="([^"]+)"/g)].map((m) => m[1]);
    const paths = [...svg.querySelectorAll('path')];
    assert.deepEqual(paths.map((p) => p.getAttribute('d')), expected, `${row}: the set's own ${shape}`);
    for (const p of paths) {
      assert.deepEqual([p.getAttribute('stroke-linecap'), p.getAttribute('stroke-linejoin')], ['round', 'round'], row);
    }
  }

  test('five icons of the launcher view and the page root follow the icon table', async (t) => {
    const page = new Page(t);
    await page.answer('NeedsUpdate', true);
    for (const icon of icons) checkIcon(page.$(`${icon.where} svg`), icon);
  });

  test('the back icon follows the icon table', async (t) => {
    const page = new Page(t);
    await page.click('.settings-btn');
    checkIcon(page.$('main > button.close + button.close svg'),
      { where: 'back button', shape: 'arrow-uturn-left', size: '32', fill: '#016f4e', stroke: 'currentColor' });
  });
});

describe('views', () => {
  test('settings and back: each return builds a new launcher view that checks again', async (t) => {
    const page = new Page(t);
    await page.answer('NeedsUpdate', false);
    await page.answer('GetServerStatus', { online: true, players: 1, ping: 1 });
    await page.click('.settings-btn');
    assert.equal(page.$('.main-container'), null);
    assert.equal(page.$('h1').textContent, 'Settings');

    const mark = page.backend.calls.length;
    await page.click('main > button.close + button.close'); // back
    assert.ok(page.$('.main-container'));
    assert.deepEqual(page.backend.since(mark), ['NeedsUpdate'], 'a new view start');
    assert.deepEqual(page.launcher().status.dot, 'offline', 'fresh state: offline until the new refresh');
    assert.equal(page.launcher().verify.disabled, true, 'fresh state: not ready');

    await page.answer('NeedsUpdate', true);
    await page.answer('GetServerStatus', { online: true, players: 1, ping: 1 });
    await page.advance(1000);
    assert.equal(page.backend.names().at(-1), 'Update', 'and a new automatic start');
  });

  test('the exit button calls Exit; under the launcher view it is out of the keyboard order', async (t) => {
    const page = new Page(t);
    const exit = page.$('main > button.close');
    assert.equal(exit.getAttribute('aria-label'), 'Exit');
    assert.equal(exit.tabIndex, -1);
    assert.equal(exit.getAttribute('aria-hidden'), 'true');
    await page.click('.settings-btn');
    assert.equal(page.$('main > button.close'), exit, 'the same button stays');
    assert.equal(exit.tabIndex, 0);
    assert.equal(exit.getAttribute('aria-hidden'), null);
    await page.click('main > button.close');
    assert.equal(page.backend.names().at(-1), 'Exit');
  });

  test('icon-only buttons have accessible names', async (t) => {
    const page = new Page(t);
    assert.equal(page.$('.settings-btn').getAttribute('aria-label'), 'Configurações');
    await page.click('.settings-btn');
    assert.equal(page.$('main > button.close + button.close').getAttribute('aria-label'), 'Back');
    for (const svg of page.document.querySelectorAll('svg')) assert.equal(svg.getAttribute('aria-hidden'), 'true');
  });
});

describe('settings view', () => {
  async function openSettings(t) {
    const page = new Page(t);
    await page.click('.settings-btn');
    return page;
  }
  const toggles = (page) => page.backend.calls.filter((c) => c.name === 'ToggleLocal').map((c) => c.args);

  test('sends the stored value back once, then each change of the box in order', async (t) => {
    const page = await openSettings(t);
    const box = page.$('input[type=checkbox]');
    assert.deepEqual([box.checked, box.disabled], [false, true], 'unknown: unticked and disabled');
    assert.deepEqual(toggles(page), []);

    await page.answer('LocalEnabled', false);
    assert.deepEqual([box.checked, box.disabled], [false, false]);
    assert.deepEqual(toggles(page), [[false]], 'one call with the stored value, before any click');

    await page.click('input[type=checkbox]');
    await page.click('input[type=checkbox]');
    assert.deepEqual(toggles(page), [[false], [true], [false]]);
    assert.equal(box.checked, false);
  });

  test('a stored true shows ticked and is sent back as true', async (t) => {
    const page = await openSettings(t);
    await page.answer('LocalEnabled', true);
    assert.equal(page.$('input[type=checkbox]').checked, true);
    assert.deepEqual(toggles(page), [[true]]);
  });

  test('when LocalEnabled fails the box stays disabled and nothing is sent', async (t) => {
    const page = await openSettings(t);
    await page.fail('LocalEnabled');
    await page.click('input[type=checkbox]');
    assert.equal(page.$('input[type=checkbox]').disabled, true);
    assert.deepEqual(toggles(page), []);
  });

  test('the folder button writes its console line and calls OpenClientLocation once per press', async (t) => {
    const page = await openSettings(t);
    await page.answer('LocalEnabled', false);
    const before = page.$('#app').innerHTML;
    await page.click('button.client');
    await page.click('button.client');
    assert.equal(page.backend.names().filter((n) => n === 'OpenClientLocation').length, 2);
    assert.deepEqual(page.consoleLines().filter((l) => l.includes('openClientLocation')),
      ['log: openClientLocation', 'log: openClientLocation']);
    assert.equal(page.$('#app').innerHTML, before, 'nothing in the view changes');
  });

  test('each opening asks again and starts no timer', async (t) => {
    const page = await openSettings(t);
    await page.answer('LocalEnabled', true);
    await page.click('main > button.close + button.close');
    await page.click('.settings-btn');
    await page.answer('LocalEnabled', false);
    assert.equal(page.backend.names().filter((n) => n === 'LocalEnabled').length, 2);
    assert.deepEqual(toggles(page), [[true], [false]]);
    const mark = page.backend.calls.length;
    await page.advance(60000);
    assert.deepEqual(page.backend.since(mark), []);
  });
});

test('the page folder holds only what the page uses', async () => {
  const { readdirSync, statSync } = await import('node:fs');
  const root = fileURLToPath(FRONTEND);
  const files = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = `${dir}/${name}`;
      if (statSync(path).isDirectory()) walk(path);
      else files.push(path.slice(root.length));
    }
  };
  walk(root.replace(/\/$/, ''));
  const allowed = /^(index\.html|assets\/.*\.(js|css|png|jpg|woff2)|assets\/.*LICENSE.*\.txt)$/;
  assert.deepEqual(files.filter((f) => !allowed.test(f)), []);
});
