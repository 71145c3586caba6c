import { Component, h, scoped } from '../lib/dom.js';
import { call } from '../lib/backend.js';
import { formatBytes } from '../lib/format.js';
import { DownloadIcon } from '../icons/DownloadIcon.js';
import { GearIcon } from '../icons/GearIcon.js';
import { PlayIcon } from '../icons/PlayIcon.js';
import { RefreshIcon } from '../icons/RefreshIcon.js';

const S = '.scope-launcher';
const el = scoped('scope-launcher');

const image = (name) => new URL(`../images/${name}`, import.meta.url).href;
const LOGO = image('logo.png');
const LOGO_1X = image('logo-1x.png');
const LOGO_GLOW = image('logo-glow.png');
const BACKGROUND = image('launcher-background.png');
const BACKDROP_PANEL = image('backdrop-blur-20.png');
const BACKDROP_SETTINGS = image('backdrop-blur-8.png');

// What lies behind the panel and the settings button never changes (the container's
// background under its dark layer), so their backdrop blur is drawn once, ahead of time
// (scripts/gen/page-display-images.py), instead of by the web view on every frame.
const backdrop = (tint, blurred) =>
  `linear-gradient(${tint}, ${tint}), linear-gradient(rgba(5, 15, 30, 0.55), rgba(5, 15, 30, 0.55)), ` +
  `url("${blurred}") center / cover no-repeat fixed`;

const STATUS_PERIOD_MS = 30000;
const POLL_PERIOD_MS = 1000;
const AUTO_START_DELAY_MS = 1000;
const FOUND_MESSAGE_MS = 2000;
const UP_TO_DATE_MESSAGE_MS = 3000;
const LAUNCH_COOL_DOWN_MS = 3000;

const TEXT = {
  verify: 'Verificar Atualizações',
  checking: 'Verificando...',
  update: 'Atualizar Cliente',
  play: 'Jogar',
  ready: '✓ Cliente atualizado e pronto para jogar!',
  found: 'Nova versão encontrada! Iniciando download...',
  upToDate: '✓ Você já tem a versão mais atualizada!',
  updateFailed: 'A atualização falhou. Tente novamente.',
};

function initialState() {
  return {
    updating: false,
    ready: false,
    needsUpdate: false,
    percent: 0,
    totalFiles: 0,
    totalBytes: 0,
    downloadedFiles: 0,
    downloadedBytes: 0,
    checking: false,
    message: '',
    showMessage: false,
    serverOnline: false,
    players: 0,
    ping: 0,
  };
}

// The launcher view: checks the installed client each time it is shown, updates it
// (by itself when needed) with a live progress bar, launches it, and keeps a line on
// the game server's status.
//
// Timers and answers that arrive after the view has been left change nothing: each
// continuation checks `alive`, and `destroyed` cancels every timer the view holds.
export class LauncherView extends Component {
  static styles = `
.main-container${S} {
  width: 100%; height: 100vh;
  display: flex; align-items: center; justify-content: center;
  position: relative;
  background-image: url("${BACKGROUND}");
  background-size: cover; background-position: center; background-repeat: no-repeat;
}
.main-container${S}::before {
  content: ''; position: absolute; inset: 0;
  background: rgba(5, 15, 30, 0.55); z-index: 0;
}
.settings-btn${S} {
  position: absolute; top: 20px; right: 20px; width: 48px; height: 48px;
  background: ${backdrop('rgba(8, 22, 42, 0.75)', BACKDROP_SETTINGS)};
  border: 1px solid rgba(41, 182, 246, 0.35); border-radius: 12px;
  cursor: pointer; transition: all 0.3s ease;
  display: flex; align-items: center; justify-content: center;
  z-index: 10; color: #90caf9;
}
.settings-btn${S}:hover:not(:disabled) {
  background: ${backdrop('rgba(8, 22, 42, 0.95)', BACKDROP_SETTINGS)}; border-color: #29b6f6cc;
  transform: scale(1.05); color: #29b6f6;
}
.settings-btn${S}:disabled { opacity: 0.4; cursor: not-allowed; }

.launcher-panel${S} {
  position: relative; z-index: 1;
  background: ${backdrop('rgba(6, 18, 36, 0.88)', BACKDROP_PANEL)};
  border-radius: 20px; padding: 32px 28px 20px;
  width: 340px; min-height: 580px;
  display: flex; flex-direction: column;
  border: 1px solid rgba(41, 182, 246, 0.25);
  box-shadow: 0 8px 40px #000c, 0 0 0 1px #29b6f61a, inset 0 1px #ffffff0a;
}
.logo-section${S} { text-align: center; margin-bottom: 28px; padding-top: 4px; position: relative; }
.main-logo${S} {
  display: block; width: 220px; height: auto; aspect-ratio: 3 / 2; margin: 0 auto;
  filter: drop-shadow(0 0 14px rgba(41, 182, 246, 0.5));
}
/* The glow's breath: the glow at its height, drawn once ahead of time (the logo's box plus
   60 px on each side), fades in and out over the logo. Only its opacity changes, so no frame
   needs the filter drawn again. */
.logo-section${S}::after {
  content: ''; position: absolute; pointer-events: none;
  top: -56px; left: 50%; width: 340px; height: 266.67px; margin-left: -170px;
  background: url("${LOGO_GLOW}") 0 0 / 100% 100% no-repeat;
  opacity: 0; animation: glow 3s ease-in-out infinite;
}
.actions${S} { display: flex; flex-direction: column; gap: 12px; margin-bottom: 20px; flex: 1; }

.action-btn${S} {
  width: 100%; padding: 16px; border: 1px solid; border-radius: 12px;
  font-size: 16px; font-weight: 700; cursor: pointer; transition: all 0.25s ease;
  display: flex; flex-direction: row; align-items: center; justify-content: center; gap: 10px;
  position: relative; overflow: hidden; text-transform: none; letter-spacing: 0.02em;
}
.action-btn${S}::before {
  content: ''; position: absolute; inset: 0;
  background: linear-gradient(90deg, transparent, rgba(255, 255, 255, 0.12), transparent);
  transform: translateX(-100%); transition: transform 0.5s;
}
.action-btn${S}:hover::before { transform: translateX(100%); }
.action-btn${S}:disabled { opacity: 0.45; cursor: not-allowed; transform: none !important; }

.verify-btn${S} {
  background: linear-gradient(135deg, #0d47a1 0%, #1565c0 50%, #1976d2 100%);
  border-color: #29b6f680; color: #e3f2fd; box-shadow: 0 3px 14px #1565c073;
}
.verify-btn${S}:hover:not(:disabled) {
  background: linear-gradient(135deg, #1565c0 0%, #1976d2 50%, #1e88e5 100%);
  border-color: #29b6f6d9; box-shadow: 0 5px 20px #29b6f680; transform: translateY(-2px);
}
.update-btn${S} {
  background: linear-gradient(135deg, #b8860b 0%, #d4a017 50%, #f0c040 100%);
  border-color: #f0c04099; color: #1a1100; box-shadow: 0 3px 14px #d4a01766;
}
.update-btn${S}:hover:not(:disabled) {
  background: linear-gradient(135deg, #c8960d 0%, #e4b027 50%, #ffcf50 100%);
  border-color: #f0c040e6; box-shadow: 0 5px 20px #f0c04080; transform: translateY(-2px);
}
.play-btn${S} {
  font-size: 17px; padding: 18px;
  background: linear-gradient(135deg, #006064 0%, #00838f 50%, #00acc1 100%);
  border-color: #00e5ff80; color: #e0f7fa; box-shadow: 0 4px 18px #00acc173;
}
.play-btn${S}:hover:not(:disabled) {
  background: linear-gradient(135deg, #00838f 0%, #00acc1 50%, #00bcd4 100%);
  border-color: #00e5ffd9; box-shadow: 0 6px 24px #00e5ff80; transform: translateY(-2px);
}

.progress-section${S} { margin: 16px 0; }
.progress-bar${S} {
  width: 100%; height: 7px; background: rgba(10, 30, 55, 0.9); border-radius: 8px;
  overflow: hidden; margin-bottom: 7px; border: 1px solid rgba(41, 182, 246, 0.15);
}
.progress-fill${S} {
  height: 100%;
  background: linear-gradient(90deg, #1565c0 0%, #29b6f6 60%, #f0c040 100%);
  transition: width 0.5s ease;
}
.progress-info${S} { display: flex; justify-content: space-between; font-size: 11px; color: #78909c; }
.status-message${S} {
  padding: 12px; background: rgba(212, 160, 23, 0.12); border: 1px solid rgba(212, 160, 23, 0.4);
  border-radius: 10px; color: #f0c040; font-size: 13px; font-weight: 600; text-align: center;
  margin-bottom: 20px; animation: fadeIn 0.3s ease-in;
}
.status-message.success${S} {
  background: rgba(0, 229, 255, 0.08); border: 1px solid rgba(0, 229, 255, 0.3); color: #4dd0e1;
}
.status-ok${S} {
  padding: 12px; background: rgba(0, 229, 255, 0.08); border: 1px solid rgba(0, 229, 255, 0.25);
  border-radius: 10px; color: #4dd0e1; font-size: 13px; font-weight: 600; text-align: center;
  margin-bottom: 20px;
}

.server-status${S} {
  padding-top: 14px; border-top: 1px solid rgba(41, 182, 246, 0.15);
  display: flex; flex-direction: column; align-items: center; gap: 4px; margin-top: auto;
}
.status-indicator${S} {
  display: flex; align-items: center; gap: 7px; font-size: 13px; font-weight: 600; color: #78909c;
}
.status-dot${S} { width: 8px; height: 8px; border-radius: 50%; flex-shrink: 0; position: relative; }
.status-dot.online${S} { background: #4dd0e1; box-shadow: 0 0 4px #4dd0e199; }
/* The pulse: a halo at its widest fades in and out around the dot. */
.status-dot.online${S}::after {
  content: ''; position: absolute; inset: 0; border-radius: 50%; box-shadow: 0 0 10px #4dd0e1;
  opacity: 0; animation: pulse 2s ease-in-out infinite;
}
.status-dot.offline${S} { background: #546e7a; }
.status-text.online${S} { color: #4dd0e1; }
.status-text.offline${S} { color: #546e7a; }
.players-count${S} { color: #90a4ae; font-size: 12px; font-weight: 400; }
.latency${S} { font-size: 11px; color: #546e7a; }

/* At rest (the window inactive, minimised or hidden, or reduced motion asked for) the
   endless animations stop, and the logo and the dot show their glow at rest. */
.motion-paused .logo-section${S}::after, .motion-paused .status-dot.online${S}::after { animation: none; }
.motion-paused .main-logo${S} { filter: drop-shadow(0 0 18px rgba(41, 182, 246, 0.7)); }
.motion-paused .status-dot.online${S} { box-shadow: 0 0 6px #4dd0e1cc; }
@media (prefers-reduced-motion: reduce) {
  .logo-section${S}::after, .status-dot.online${S}::after { animation: none; }
  .main-logo${S} { filter: drop-shadow(0 0 18px rgba(41, 182, 246, 0.7)); }
  .status-dot.online${S} { box-shadow: 0 0 6px #4dd0e1cc; }
}

@keyframes glow {
  0%, 100% { opacity: 0; }
  50% { opacity: 1; }
}
@keyframes fadeIn {
  from { opacity: 0; transform: translateY(-8px); }
  to { opacity: 1; transform: translateY(0); }
}
@keyframes pulse {
  0%, 100% { opacity: 0; }
  50% { opacity: 1; }
}
`;

  constructor(props) {
    super(props);
    this.state = initialState();
    this.statusTimer = null;
    this.timeouts = new Set(); // every one-shot timer of this view
    this.plannedStarts = new Set(); // the one-shot timers among them that start an update
    this.run = null; // the update this view started and still follows
    this.updateCallOpen = false; // the backend's Update has not answered yet
  }

  mounted() {
    this.viewStart();
  }

  destroyed() {
    clearInterval(this.statusTimer);
    for (const id of this.timeouts) clearTimeout(id);
    this.timeouts.clear();
    this.plannedStarts.clear();
    if (this.run) this.endRun(this.run);
  }

  // Runs `action` once after `ms`, unless the view is left first.
  later(ms, action, { startsUpdate = false } = {}) {
    const id = setTimeout(() => {
      this.timeouts.delete(id);
      this.plannedStarts.delete(id);
      if (this.alive) action();
    }, ms);
    this.timeouts.add(id);
    if (startsUpdate) this.plannedStarts.add(id);
  }

  async viewStart() {
    console.log('Checking if needs update...');
    let answer;
    try {
      answer = await call('NeedsUpdate');
    } catch {
      return; // the start ends here: ready stays false
    }
    if (!this.alive) return;
    this.setState({ needsUpdate: answer });
    console.log('NeedsUpdate result:', answer);
    this.setState({ ready: true });
    await this.refreshStatus();
    if (!this.alive) return;
    this.statusTimer = setInterval(() => this.refreshStatus(), STATUS_PERIOD_MS);
    if (this.state.needsUpdate) {
      console.log('Update needed! Starting automatic download...');
      this.later(AUTO_START_DELAY_MS, () => this.startUpdate({ planned: true }), { startsUpdate: true });
    }
  }

  async refreshStatus() {
    try {
      const status = await call('GetServerStatus');
      if (!this.alive) return;
      this.setState({ serverOnline: status.online === true, players: status.players, ping: status.ping });
    } catch {
      if (this.alive) this.setState({ serverOnline: false });
    }
  }

  async checkForUpdates() {
    this.setState({ checking: true, showMessage: false });
    console.log('Manual check started...');
    let answer;
    try {
      answer = await call('NeedsUpdate');
    } catch {
      return; // stays "checking": nothing is shown
    }
    if (!this.alive) return;
    this.setState({ needsUpdate: answer });
    console.log('Manual check result:', answer);
    this.setState({ checking: false });
    if (answer) {
      console.log('Update needed! Starting download...');
      this.setState({ message: TEXT.found, showMessage: true });
      this.later(FOUND_MESSAGE_MS, () => {
        this.setState({ showMessage: false });
        this.startUpdate({ planned: true });
      }, { startsUpdate: true });
    } else {
      console.log('Already up to date!');
      this.setState({ message: TEXT.upToDate, showMessage: true });
      this.later(UP_TO_DATE_MESSAGE_MS, () => this.setState({ showMessage: false }));
    }
  }

  // One update at a time: the backend's Update works on one archive and one set of
  // counters. A planned start runs when its time comes unless an update is running; a
  // start by the button does nothing while another start is planned or running.
  startUpdate({ planned = false } = {}) {
    if (this.run || this.updateCallOpen) return;
    if (!planned && this.plannedStarts.size > 0) return;

    const run = { active: true, timer: null };
    this.run = run;
    this.setState({ totalFiles: 0, totalBytes: 0, downloadedBytes: 0, downloadedFiles: 0, percent: 0 });
    this.updateCallOpen = true;
    const answered = call('Update');
    const failureShown = this.state.showMessage && this.state.message === TEXT.updateFailed;
    this.setState({ updating: true, ...(failureShown ? { showMessage: false } : {}) });
    run.timer = setInterval(() => this.tick(run), POLL_PERIOD_MS);
    answered.catch(() => {}).then(() => {
      this.updateCallOpen = false;
      this.updateAnswered(run);
    });
  }

  // One poll tick: the five counters, one after the other, each shown once stored.
  async tick(run) {
    const counters = [
      ['TotalFiles', 'totalFiles'],
      ['TotalBytes', 'totalBytes'],
      ['DownloadedBytes', 'downloadedBytes'],
      ['DownloadedFiles', 'downloadedFiles'],
      ['DownloadPercent', 'percent'],
    ];
    for (const [operation, key] of counters) {
      let value;
      try {
        value = await call(operation);
      } catch {
        return; // this tick ends; the next one comes as planned
      }
      if (!run.active) return;
      this.setState({ [key]: value });
    }
    if (this.state.downloadedFiles === this.state.totalFiles) {
      this.endRun(run);
      this.setState({ updating: false, needsUpdate: false });
    }
  }

  // Update has answered, so its work has ended one way or the other. A last tick reads
  // the final counters; if they do not show it completed, the update failed: the poll
  // stops and the update button comes back so the user can try again.
  async updateAnswered(run) {
    if (!run.active || !this.alive) return;
    await this.tick(run);
    if (!run.active || !this.alive) return;
    this.endRun(run);
    this.setState({ updating: false, message: TEXT.updateFailed, showMessage: true });
  }

  endRun(run) {
    run.active = false;
    clearInterval(run.timer);
    if (this.run === run) this.run = null;
  }

  async launchClient() {
    this.setState({ ready: false });
    console.log('Launching OTClient...');
    try {
      await call('PlayDirect');
      console.log('OTClient launched!');
    } catch (error) {
      console.error('Error launching:', error);
    }
    if (!this.alive) return;
    this.later(LAUNCH_COOL_DOWN_MS, () => this.setState({ ready: true }));
  }

  render() {
    const s = this.state;
    const showUpdate = s.needsUpdate && !s.updating;
    const showReady = !s.updating && s.ready && !s.needsUpdate && !s.showMessage;
    const onlineClass = s.serverOnline ? 'online' : 'offline';
    return el('div', { class: 'main-container' },
      el('button', {
        class: 'settings-btn',
        'aria-label': 'Configurações',
        disabled: s.updating,
        onclick: () => this.props.openSettings(),
      }, h(GearIcon)),
      el('div', { class: 'launcher-panel' },
        el('div', { class: 'logo-section' },
          el('img', { class: 'main-logo', src: LOGO, srcset: `${LOGO_1X} 1x, ${LOGO} 2x`, alt: 'Kestrune Logo' })),
        el('div', { class: 'actions' },
          el('button', {
            class: ['action-btn', 'verify-btn'],
            disabled: !s.ready || s.updating || s.checking,
            onclick: () => this.checkForUpdates(),
          }, h(RefreshIcon), el('span', null, s.checking ? TEXT.checking : TEXT.verify)),
          showUpdate && el('button', {
            class: ['action-btn', 'update-btn'],
            disabled: !s.ready,
            onclick: () => this.startUpdate(),
          }, h(DownloadIcon), el('span', null, TEXT.update)),
          el('button', {
            class: ['action-btn', 'play-btn'],
            disabled: !s.ready || s.needsUpdate || s.updating,
            onclick: () => this.launchClient(),
          }, h(PlayIcon), el('span', null, TEXT.play))),
        s.showMessage && el('div', { class: ['status-message', !s.needsUpdate && 'success'] }, s.message),
        s.updating && el('div', { class: 'progress-section' },
          el('div', { class: 'progress-bar' },
            el('div', { class: 'progress-fill', style: { width: `${s.percent}%` } })),
          el('div', { class: 'progress-info' },
            el('span', null, `${s.downloadedFiles} / ${s.totalFiles} arquivos`),
            el('span', null, `${formatBytes(s.downloadedBytes)} / ${formatBytes(s.totalBytes)}`))),
        showReady && el('div', { class: 'status-ok' }, TEXT.ready),
        el('div', { class: 'server-status' },
          el('div', { class: 'status-indicator' },
            el('span', { class: ['status-dot', onlineClass] }),
            el('span', { class: ['status-text', onlineClass] }, s.serverOnline ? 'Online' : 'Offline'),
            s.serverOnline && s.players > 0 && el('span', { class: 'players-count' }, `· ${s.players} jogadores`)),
          s.serverOnline && s.ping > 0 && el('div', { class: 'latency' }, `Latência: ${s.ping} ms`))));
  }
}
