// Endless animations run only while somebody is looking, and at a low frame rate. Players
// leave the launcher open while they play, and where there is no GPU every frame is drawn
// in software.
//
// - When the window is not the active window, is minimised or hidden, the root element
//   takes the class `motion-paused`, and the style sheets stop their endless animations at
//   their resting look; they start again when the window is active again. (WebKitGTK blurs
//   the page when its top-level window loses the focus, and hides it when the window is
//   unmapped or minimised.)
// - While they run, the endless animations (declared in the style sheets) are held and
//   stepped forward by a timer BREATH_FPS times a second, so the web view composes a new
//   frame that often instead of at every screen refresh. They only fade layers in and out:
//   a dozen steps a second is enough for that.
// - With reduced motion asked for, the style sheets declare no endless animation at all.
//
// Timers and calls to the backend are not touched: the status refresh and the download
// poll go on.

export const PAUSED_CLASS = 'motion-paused';
export const BREATH_FPS = 15;

export function watchMotion(win = globalThis.window) {
  const doc = win.document;
  let focused = doc.hasFocus();
  let stepper = null;

  const endless = () => (typeof doc.getAnimations === 'function' ? doc.getAnimations() : [])
    .filter((a) => a.effect?.getTiming().iterations === Infinity);
  const step = (origin) => {
    const time = globalThis.performance.now() - origin;
    for (const animation of endless()) {
      if (animation.playState !== 'paused') animation.pause();
      animation.currentTime = time;
    }
  };
  const run = (on) => {
    if (on && stepper === null) {
      const origin = globalThis.performance.now();
      step(origin);
      stepper = setInterval(() => step(origin), 1000 / BREATH_FPS);
    } else if (!on && stepper !== null) {
      clearInterval(stepper);
      stepper = null;
    }
  };

  const apply = () => {
    const looking = focused && doc.visibilityState !== 'hidden';
    doc.documentElement.classList.toggle(PAUSED_CLASS, !looking);
    run(looking);
  };
  const onFocus = () => {
    focused = true;
    apply();
  };
  const onBlur = () => {
    focused = false;
    apply();
  };
  const onVisibility = () => {
    // Coming back from hidden, the window may or may not have the focus.
    if (doc.visibilityState !== 'hidden') focused = doc.hasFocus();
    apply();
  };

  win.addEventListener('focus', onFocus);
  win.addEventListener('blur', onBlur);
  doc.addEventListener('visibilitychange', onVisibility);
  apply();

  return () => {
    win.removeEventListener('focus', onFocus);
    win.removeEventListener('blur', onBlur);
    doc.removeEventListener('visibilitychange', onVisibility);
    run(false);
    doc.documentElement.classList.remove(PAUSED_CLASS);
  };
}
