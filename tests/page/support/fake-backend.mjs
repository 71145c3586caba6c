// A stand-in for the window shell's `window.backend.App`: it records every call and
// answers only when the test says so (or at once, for operations given an automatic
// answer). Shared by the jsdom tests and, as source text, by the browser tests.

// The operations the shell binds; calling any other name fails like on the real page.
export const OPERATIONS = [
  'ActiveDownload', 'DownloadMaps', 'DownloadPercent', 'DownloadedBytes', 'DownloadedFiles', 'Exit',
  'GetPing', 'GetServerStatus', 'LocalEnabled', 'MusicEnabled', 'NeedsUpdate', 'OS', 'OpenClientLocation',
  'Play', 'PlayDirect', 'Revision', 'ToggleLocal', 'ToggleMusic', 'TotalBytes', 'TotalFiles', 'Update',
  'Version', 'Write',
];

export class FakeBackend {
  constructor() {
    this.calls = [];
    this.automatic = new Map();
    this.app = {};
    for (const name of OPERATIONS) this.app[name] = (...args) => this.record(name, args);
  }

  record(name, args) {
    const entry = { name, args, pending: true };
    const answer = new Promise((resolve, reject) => {
      entry.resolve = (value) => { entry.pending = false; resolve(value); };
      entry.reject = (error) => { entry.pending = false; reject(error); };
    });
    this.calls.push(entry);
    if (this.automatic.has(name)) {
      const auto = this.automatic.get(name);
      try {
        entry.resolve(typeof auto === 'function' ? auto(...args) : auto);
      } catch (error) {
        entry.reject(error);
      }
    }
    return answer;
  }

  // Answers `name` at once from now on: a value, or a function of the call's arguments.
  answerAlways(name, value) {
    this.automatic.set(name, value);
  }

  names() {
    return this.calls.map((c) => c.name);
  }

  // The names of the calls made since `mark` (a length of `calls` taken earlier).
  since(mark) {
    return this.calls.slice(mark).map((c) => c.name);
  }

  pendingCall(name) {
    const entry = this.calls.find((c) => c.pending && c.name === name);
    if (!entry) {
      throw new Error(`no open ${name} call; calls so far: ${this.names().join(', ') || 'none'}`);
    }
    return entry;
  }
}
