// The launcher view's behaviour against a fake backend, with the clock in the test's hands.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { OFFLINE, Page } from '../support/harness.mjs';

const ONLINE = { online: true, players: 12, ping: 35 };
const COUNTERS = ['TotalFiles', 'TotalBytes', 'DownloadedBytes', 'DownloadedFiles', 'DownloadPercent'];

const VERIFY = 'Verificar Atualizações';
const READY = '✓ Cliente atualizado e pronto para jogar!';
const FOUND = 'Nova versão encontrada! Iniciando download...';
const UP_TO_DATE = '✓ Você já tem a versão mais atualizada!';
const FAILED = 'A atualização falhou. Tente novamente.';

// A page whose view start has run to its end: NeedsUpdate answered `needsUpdate` and
// the first status refresh answered `status`.
async function startedPage(t, { needsUpdate, status = ONLINE }) {
  const page = new Page(t);
  await page.answer('NeedsUpdate', needsUpdate);
  await page.answer('GetServerStatus', status);
  return page;
}

// Answers one poll tick's five calls in order, checking each comes only after the
// previous answer. `values` holds the five answers.
async function answerTick(page, values) {
  for (const [i, name] of COUNTERS.entries()) {
    const open = page.backend.calls.filter((c) => c.pending && COUNTERS.includes(c.name));
    assert.deepEqual(open.map((c) => c.name), [name], `open counter calls before answering ${name}`);
    await page.answer(name, values[i]);
  }
}

describe('view start', () => {
  test('waits for each step: check, then ready, then the first status refresh, then the timer', async (t) => {
    const page = new Page(t);
    assert.deepEqual(page.backend.names(), ['NeedsUpdate']);
    assert.deepEqual(page.launcher(), {
      settingsDisabled: false,
      verify: { disabled: true, label: VERIFY },
      update: null,
      play: { disabled: true, label: 'Jogar' },
      message: null,
      progress: null,
      readyBox: null,
      status: OFFLINE,
    });
    await page.advance(5000);
    assert.deepEqual(page.backend.names(), ['NeedsUpdate'], 'nothing else before the check answers');

    await page.answer('NeedsUpdate', false);
    assert.deepEqual(page.backend.names(), ['NeedsUpdate', 'GetServerStatus']);
    assert.equal(page.launcher().verify.disabled, false, 'ready as soon as the check answered');
    assert.equal(page.launcher().readyBox, READY);
    assert.deepEqual(page.launcher().status, OFFLINE, 'offline until the first refresh answers');

    await page.advance(40000);
    assert.deepEqual(page.backend.names(), ['NeedsUpdate', 'GetServerStatus'],
      'the 30 s timer starts only after the first refresh has answered');

    await page.answer('GetServerStatus', ONLINE);
    await page.advance(29950);
    assert.equal(page.backend.names().length, 2);
    await page.advance(50);
    assert.deepEqual(page.backend.names(), ['NeedsUpdate', 'GetServerStatus', 'GetServerStatus']);
    await page.answer('GetServerStatus', ONLINE);
    await page.advance(30000);
    assert.equal(page.backend.names().filter((n) => n === 'GetServerStatus').length, 3);
    assert.deepEqual(page.consoleLines(), ['log: Checking if needs update...', 'log: NeedsUpdate result: false']);
    assert.ok(!page.backend.names().includes('Update'), 'an up-to-date client is not updated');
  });

  test('starts the update 1 s after the first status refresh has answered', async (t) => {
    const page = new Page(t);
    await page.answer('NeedsUpdate', true);
    await page.advance(3000);
    assert.ok(!page.backend.names().includes('Update'), 'no start before the first refresh answers');
    assert.deepEqual(page.launcher().update, { disabled: false, label: 'Atualizar Cliente' });
    assert.equal(page.launcher().play.disabled, true);

    await page.answer('GetServerStatus', ONLINE);
    await page.advance(950);
    assert.ok(!page.backend.names().includes('Update'));
    await page.advance(50);
    assert.deepEqual(page.backend.names(), ['NeedsUpdate', 'GetServerStatus', 'Update']);
    assert.equal(page.launcher().update, null, 'the update button gives way to the progress');
    assert.equal(page.launcher().settingsDisabled, true);
    assert.deepEqual(page.consoleLines(), [
      'log: Checking if needs update...',
      'log: NeedsUpdate result: true',
      'log: Update needed! Starting automatic download...',
    ]);
  });

  test('a check that cannot be made leaves the view not ready and stops there', async (t) => {
    const page = new Page(t);
    await page.fail('NeedsUpdate');
    await page.advance(60000);
    assert.deepEqual(page.backend.names(), ['NeedsUpdate']);
    assert.equal(page.launcher().verify.disabled, true);
    assert.equal(page.launcher().play.disabled, true);
    assert.equal(page.launcher().readyBox, null);
  });
});

describe('update progress', () => {
  test('polls the five counters in order every second and stops when the update has completed', async (t) => {
    const page = await startedPage(t, { needsUpdate: true });
    await page.advance(1000);
    assert.equal(page.backend.names().at(-1), 'Update');
    assert.deepEqual(page.launcher().progress, { fill: '0%', files: '0 / 0 arquivos', bytes: '0 Bytes / 0 Bytes' });

    let mark = page.backend.calls.length;
    await page.advance(950);
    assert.deepEqual(page.backend.since(mark), [], 'the first tick comes 1 s after the start');
    await page.advance(50);
    assert.deepEqual(page.backend.since(mark), ['TotalFiles']);

    // The display follows each stored value, before the tick's other answers.
    await page.answer('TotalFiles', 1);
    assert.equal(page.launcher().progress.files, '0 / 1 arquivos');
    await page.answer('TotalBytes', 734003200);
    assert.equal(page.launcher().progress.bytes, '0 Bytes / 700 MiB');
    await page.answer('DownloadedBytes', 293601280);
    await page.answer('DownloadedFiles', 0);
    await page.answer('DownloadPercent', 40.123);
    assert.deepEqual(page.launcher().progress, { fill: '40.123%', files: '0 / 1 arquivos', bytes: '280 MiB / 700 MiB' });
    assert.deepEqual(page.backend.since(mark), COUNTERS);

    mark = page.backend.calls.length;
    await page.advance(1000);
    await answerTick(page, [1, 734003200, 734003200, 1, 100]);
    assert.deepEqual(page.backend.since(mark), COUNTERS);
    assert.deepEqual(page.launcher(), {
      settingsDisabled: false,
      verify: { disabled: false, label: VERIFY },
      update: null,
      play: { disabled: false, label: 'Jogar' },
      message: null,
      progress: null,
      readyBox: READY,
      status: { dot: 'online', text: 'Online (online)', players: '· 12 jogadores', latency: 'Latência: 35 ms' },
    });

    mark = page.backend.calls.length;
    await page.answer('Update', null);
    await page.advance(5000);
    const afterwards = page.backend.since(mark);
    assert.ok(!afterwards.includes('NeedsUpdate'), 'completion needs no new check');
    assert.deepEqual(afterwards.filter((n) => n !== 'TotalFiles' && COUNTERS.includes(n)), [],
      `the poll has stopped; calls afterwards: ${afterwards}`);
  });

  const completion = [
    { totalFiles: 1, downloadedFiles: 1, ends: true },
    { totalFiles: 1, downloadedFiles: 0, ends: false },
    { totalFiles: 2, downloadedFiles: 1, ends: false },
    { totalFiles: 0, downloadedFiles: 0, ends: true },
  ];
  for (const row of completion) {
    test(`the poll ends only when DownloadedFiles equals TotalFiles: ${JSON.stringify(row)}`, async (t) => {
      const page = await startedPage(t, { needsUpdate: true });
      await page.advance(2000);
      await answerTick(page, [row.totalFiles, 10, 10, row.downloadedFiles, 100]);
      assert.equal(page.launcher().progress === null, row.ends);
      const mark = page.backend.calls.length;
      await page.advance(1000);
      assert.deepEqual(page.backend.since(mark), row.ends ? [] : ['TotalFiles']);
    });
  }

  test('a tick that fails ends there and the next one comes as planned', async (t) => {
    const page = await startedPage(t, { needsUpdate: true });
    await page.advance(2000);
    await page.answer('TotalFiles', 1);
    await page.fail('TotalBytes');
    assert.ok(page.launcher().progress, 'still updating');
    const mark = page.backend.calls.length;
    await page.advance(1000);
    assert.deepEqual(page.backend.since(mark), ['TotalFiles']);
  });

  test('ticks are not held back by a slow one', async (t) => {
    const page = await startedPage(t, { needsUpdate: true });
    await page.advance(2000); // first tick: TotalFiles open
    await page.advance(1000); // second tick starts beside it
    assert.deepEqual(page.backend.names().slice(-2), ['TotalFiles', 'TotalFiles']);
  });

  test('a download of undeclared size reads 1 Bytes and the bar is asked to grow past 100 %', async (t) => {
    const page = await startedPage(t, { needsUpdate: true });
    await page.advance(2000);
    for (const [name, value] of [['TotalFiles', 1], ['TotalBytes', 1], ['DownloadedBytes', 5 * 1024 * 1024],
      ['DownloadedFiles', 0], ['DownloadPercent', 524288000]]) {
      await page.answer(name, value);
    }
    assert.deepEqual(page.launcher().progress,
      { fill: '524288000%', files: '0 / 1 arquivos', bytes: '5 MiB / 1 Bytes' });
  });

  test('a failed update stops the poll, brings the update button back and says it can be retried', async (t) => {
    const page = await startedPage(t, { needsUpdate: true });
    await page.advance(2000);
    await answerTick(page, [1, 1000, 400, 0, 40]);

    // The backend gave up: Update answers while the counters do not show completion.
    await page.answer('Update', null);
    await answerTick(page, [1, 1000, 0, 0, 0]);
    assert.deepEqual(page.launcher(), {
      settingsDisabled: false,
      verify: { disabled: false, label: VERIFY },
      update: { disabled: false, label: 'Atualizar Cliente' },
      play: { disabled: true, label: 'Jogar' },
      message: { text: FAILED, success: false },
      progress: null,
      readyBox: null,
      status: { dot: 'online', text: 'Online (online)', players: '· 12 jogadores', latency: 'Latência: 35 ms' },
    });
    let mark = page.backend.calls.length;
    await page.advance(5000);
    assert.deepEqual(page.backend.since(mark), [], 'no more polling');

    // Trying again starts a new update and puts the failure message away.
    await page.click('.update-btn');
    assert.deepEqual(page.backend.since(mark), ['Update']);
    assert.equal(page.launcher().message, null);
    assert.deepEqual(page.launcher().progress, { fill: '0%', files: '0 / 0 arquivos', bytes: '0 Bytes / 0 Bytes' });
    mark = page.backend.calls.length;
    await page.advance(1000);
    assert.deepEqual(page.backend.since(mark), ['TotalFiles']);
  });

  test('an update that completes just before its answer is not taken for a failure', async (t) => {
    const page = await startedPage(t, { needsUpdate: true });
    await page.advance(1500);
    await page.answer('Update', null); // answered between two ticks
    await answerTick(page, [1, 1000, 1000, 1, 100]);
    const view = page.launcher();
    assert.equal(view.message, null);
    assert.equal(view.progress, null);
    assert.equal(view.readyBox, READY);
  });

  test('a failed Update call counts as a failed update', async (t) => {
    const page = await startedPage(t, { needsUpdate: true });
    await page.advance(1000);
    await page.fail('Update');
    await answerTick(page, [1, 0, 0, 0, 0]);
    assert.deepEqual(page.launcher().message, { text: FAILED, success: false });
    assert.equal(page.launcher().progress, null);
  });
});

describe('one update at a time', () => {
  test('the update button does nothing while the automatic start is planned', async (t) => {
    const page = await startedPage(t, { needsUpdate: true });
    await page.advance(500);
    await page.click('.update-btn');
    assert.ok(!page.backend.names().includes('Update'));
    await page.advance(500);
    assert.equal(page.backend.names().filter((n) => n === 'Update').length, 1);
  });

  test('a manual check that finds an update while one is planned starts no second one', async (t) => {
    const page = await startedPage(t, { needsUpdate: true });
    page.backend.answerAlways('TotalFiles', 1);
    await page.click('.verify-btn');
    await page.answer('NeedsUpdate', true);
    await page.advance(5000);
    assert.equal(page.backend.names().filter((n) => n === 'Update').length, 1);
  });

  test('leaving the view cancels its planned start and its status timer', async (t) => {
    const page = await startedPage(t, { needsUpdate: true });
    await page.advance(500);
    const mark = page.backend.calls.length;
    await page.click('.settings-btn');
    assert.ok(page.$('h1'), 'the settings view is shown');
    await page.advance(60000);
    assert.deepEqual(page.backend.since(mark), ['LocalEnabled'],
      'no update start and no status refresh from the view that was left');
  });

  test('answers that arrive after the view was left change nothing and start nothing', async (t) => {
    const page = new Page(t);
    await page.click('.settings-btn');
    await page.answer('NeedsUpdate', true);
    await page.advance(60000);
    assert.deepEqual(page.backend.names(), ['NeedsUpdate', 'LocalEnabled']);
  });
});

describe('manual check', () => {
  test('finding nothing shows the cyan message for 3 s instead of the ready box', async (t) => {
    const page = await startedPage(t, { needsUpdate: false });
    await page.click('.verify-btn');
    assert.deepEqual(page.launcher().verify, { disabled: true, label: 'Verificando...' });
    await page.answer('NeedsUpdate', false);
    assert.deepEqual(page.launcher().verify, { disabled: false, label: VERIFY });
    assert.deepEqual(page.launcher().message, { text: UP_TO_DATE, success: true });
    assert.equal(page.launcher().readyBox, null);
    await page.advance(2950);
    assert.ok(page.launcher().message);
    await page.advance(50);
    assert.equal(page.launcher().message, null);
    assert.equal(page.launcher().readyBox, READY);
    assert.deepEqual(page.consoleLines().slice(2),
      ['log: Manual check started...', 'log: Manual check result: false', 'log: Already up to date!']);
  });

  test('finding an update shows the amber message for 2 s, then starts the update', async (t) => {
    const page = await startedPage(t, { needsUpdate: false });
    await page.click('.verify-btn');
    await page.answer('NeedsUpdate', true);
    assert.deepEqual(page.launcher().message, { text: FOUND, success: false });
    assert.deepEqual(page.launcher().update, { disabled: false, label: 'Atualizar Cliente' });
    assert.equal(page.launcher().play.disabled, true);
    await page.advance(1950);
    assert.ok(!page.backend.names().includes('Update'));
    await page.advance(50);
    assert.equal(page.launcher().message, null);
    assert.equal(page.backend.names().at(-1), 'Update');
    assert.ok(page.launcher().progress);
    assert.deepEqual(page.consoleLines().slice(2),
      ['log: Manual check started...', 'log: Manual check result: true', 'log: Update needed! Starting download...']);
  });

  test("a second check within 3 s has its message hidden by the first check's timer", async (t) => {
    const page = await startedPage(t, { needsUpdate: false });
    await page.click('.verify-btn');
    await page.answer('NeedsUpdate', false); // t = 0: first message, hidden at 3 s
    await page.advance(2000);
    await page.click('.verify-btn');
    assert.equal(page.launcher().message, null, 'a new check hides the message at once');
    await page.answer('NeedsUpdate', false); // t = 2 s: second message
    assert.deepEqual(page.launcher().message, { text: UP_TO_DATE, success: true });
    await page.advance(1000);
    assert.equal(page.launcher().message, null, "hidden by the first check's timer at 3 s");
    assert.equal(page.launcher().readyBox, READY);
  });

  test('a check that cannot be made stays in its checking state', async (t) => {
    const page = await startedPage(t, { needsUpdate: false });
    await page.click('.verify-btn');
    await page.fail('NeedsUpdate');
    await page.advance(5000);
    assert.deepEqual(page.launcher().verify, { disabled: true, label: 'Verificando...' });
    assert.equal(page.launcher().message, null);
  });
});

describe('launch', () => {
  test('disables the buttons until 3 s after PlayDirect answered, then allows another launch', async (t) => {
    const page = await startedPage(t, { needsUpdate: false });
    await page.click('.play-btn');
    assert.deepEqual(page.backend.names().at(-1), 'PlayDirect');
    const launching = page.launcher();
    assert.deepEqual([launching.verify.disabled, launching.play.disabled, launching.readyBox], [true, true, null]);
    await page.advance(10000); // the cool-down counts from the answer, not from the press
    assert.equal(page.launcher().play.disabled, true);

    await page.answer('PlayDirect', null);
    await page.advance(2950);
    assert.equal(page.launcher().play.disabled, true);
    await page.advance(50);
    assert.deepEqual([page.launcher().verify.disabled, page.launcher().play.disabled], [false, false]);
    assert.equal(page.launcher().readyBox, READY);
    assert.deepEqual(page.consoleLines().slice(2), ['log: Launching OTClient...', 'log: OTClient launched!']);

    await page.click('.play-btn');
    assert.equal(page.backend.names().filter((n) => n === 'PlayDirect').length, 2);
  });

  test('a launch call that fails is logged as an error and the cool-down still runs', async (t) => {
    const page = await startedPage(t, { needsUpdate: false });
    await page.click('.play-btn');
    await page.fail('PlayDirect', 'bridge closed');
    assert.deepEqual(page.consoleLines().slice(2), ['log: Launching OTClient...', 'error: Error launching: bridge closed']);
    await page.advance(3000);
    assert.equal(page.launcher().play.disabled, false);
  });

  test('the verify button does nothing while a launch cools down', async (t) => {
    const page = await startedPage(t, { needsUpdate: false });
    await page.click('.play-btn');
    await page.click('.verify-btn'); // disabled: no check
    assert.equal(page.backend.names().filter((n) => n === 'NeedsUpdate').length, 1);
  });
});

describe('server status', () => {
  const cases = [
    { name: 'online with players and latency', answer: { online: true, players: 12, ping: 35 },
      shows: { dot: 'online', text: 'Online (online)', players: '· 12 jogadores', latency: 'Latência: 35 ms' } },
    { name: 'online with no players', answer: { online: true, players: 0, ping: 35 },
      shows: { dot: 'online', text: 'Online (online)', players: null, latency: 'Latência: 35 ms' } },
    { name: 'online with 0 ms', answer: { online: true, players: 3, ping: 0 },
      shows: { dot: 'online', text: 'Online (online)', players: '· 3 jogadores', latency: null } },
    { name: 'large numbers, written plainly', answer: { online: true, players: 12345, ping: 1500 },
      shows: { dot: 'online', text: 'Online (online)', players: '· 12345 jogadores', latency: 'Latência: 1500 ms' } },
    { name: 'offline hides the last values', answer: { online: false, players: 12, ping: 35 }, shows: OFFLINE },
  ];
  for (const { name, answer, shows } of cases) {
    test(name, async (t) => {
      const page = await startedPage(t, { needsUpdate: false, status: answer });
      assert.deepEqual(page.serverStatus(), shows);
    });
  }

  test('a refresh that fails shows offline and the timer goes on', async (t) => {
    const page = await startedPage(t, { needsUpdate: false });
    await page.advance(30000);
    await page.fail('GetServerStatus');
    assert.deepEqual(page.serverStatus(), OFFLINE);
    await page.advance(30000);
    await page.answer('GetServerStatus', ONLINE);
    assert.equal(page.serverStatus().text, 'Online (online)');
  });

  test('a failed first refresh still starts the timer and the automatic update', async (t) => {
    const page = new Page(t);
    await page.answer('NeedsUpdate', true);
    await page.fail('GetServerStatus');
    await page.advance(1000);
    assert.equal(page.backend.names().at(-1), 'Update');
  });
});
