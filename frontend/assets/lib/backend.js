// Calls an operation of the native application object. The window shell defines
// window.backend.App before the page's scripts run; every call answers with a promise.
// A call that cannot even be made (no bridge, no such function) fails the same way as
// one the shell rejects, so callers handle a single kind of failure.
export function call(name, ...args) {
  try {
    return Promise.resolve(globalThis.window.backend.App[name](...args));
  } catch (error) {
    return Promise.reject(error);
  }
}
