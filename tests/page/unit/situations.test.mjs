// What the launcher view shows and enables in each of its situations, as one table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { OFFLINE, Page } from '../support/harness.mjs';

const ONLINE = { online: true, players: 12, ping: 35 };
const ONLINE_SHOWN = { dot: 'online', text: 'Online (online)', players: '· 12 jogadores', latency: 'Latência: 35 ms' };
const VERIFY = 'Verificar Atualizações';
const READY = '✓ Cliente atualizado e pronto para jogar!';

const enabled = (label) => ({ disabled: false, label });
const disabled = (label) => ({ disabled: true, label });

async function start(page, needsUpdate) {
  await page.answer('NeedsUpdate', needsUpdate);
  await page.answer('GetServerStatus', ONLINE);
}

const situations = [
  {
    name: 'starting',
    reach: async () => {},
    shows: {
      settingsDisabled: false, verify: disabled(VERIFY), update: null, play: disabled('Jogar'),
      message: null, progress: null, readyBox: null, status: OFFLINE,
    },
  },
  {
    name: 'up to date',
    reach: (page) => start(page, false),
    shows: {
      settingsDisabled: false, verify: enabled(VERIFY), update: null, play: enabled('Jogar'),
      message: null, progress: null, readyBox: READY, status: ONLINE_SHOWN,
    },
  },
  {
    name: 'update needed (start planned)',
    reach: (page) => start(page, true),
    shows: {
      settingsDisabled: false, verify: enabled(VERIFY), update: enabled('Atualizar Cliente'),
      play: disabled('Jogar'), message: null, progress: null, readyBox: null, status: ONLINE_SHOWN,
    },
  },
  {
    name: 'updating at 40 %',
    reach: async (page) => {
      await start(page, true);
      await page.advance(2000);
      for (const [name, value] of [['TotalFiles', 1], ['TotalBytes', 734003200], ['DownloadedBytes', 293601280],
        ['DownloadedFiles', 0], ['DownloadPercent', 40]]) {
        await page.answer(name, value);
      }
    },
    shows: {
      settingsDisabled: true, verify: disabled(VERIFY), update: null, play: disabled('Jogar'), message: null,
      progress: { fill: '40%', files: '0 / 1 arquivos', bytes: '280 MiB / 700 MiB' },
      readyBox: null, status: ONLINE_SHOWN,
    },
  },
  {
    name: 'checking',
    reach: async (page) => {
      await start(page, false);
      await page.click('.verify-btn');
    },
    shows: {
      settingsDisabled: false, verify: disabled('Verificando...'), update: null, play: enabled('Jogar'),
      message: null, progress: null, readyBox: READY, status: ONLINE_SHOWN,
    },
  },
  {
    name: 'checking while an update is needed',
    reach: async (page) => {
      await start(page, true);
      await page.click('.verify-btn');
    },
    shows: {
      settingsDisabled: false, verify: disabled('Verificando...'), update: enabled('Atualizar Cliente'),
      play: disabled('Jogar'), message: null, progress: null, readyBox: null, status: ONLINE_SHOWN,
    },
  },
  {
    name: 'launching',
    reach: async (page) => {
      await start(page, false);
      await page.click('.play-btn');
    },
    shows: {
      settingsDisabled: false, verify: disabled(VERIFY), update: null, play: disabled('Jogar'),
      message: null, progress: null, readyBox: null, status: ONLINE_SHOWN,
    },
  },
  {
    name: 'launching, then a check finds an update',
    reach: async (page) => {
      await start(page, false);
      await page.click('.verify-btn');
      await page.click('.play-btn');
      await page.answer('NeedsUpdate', true);
    },
    shows: {
      settingsDisabled: false, verify: disabled(VERIFY), update: disabled('Atualizar Cliente'),
      play: disabled('Jogar'), message: { text: 'Nova versão encontrada! Iniciando download...', success: false },
      progress: null, readyBox: null, status: ONLINE_SHOWN,
    },
  },
];

for (const { name, reach, shows } of situations) {
  test(`situation: ${name}`, async (t) => {
    const page = new Page(t);
    await reach(page);
    assert.deepEqual(page.launcher(), shows, `situation "${name}"`);
  });
}
