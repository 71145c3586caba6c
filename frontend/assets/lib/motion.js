// Endless animations run only while somebody is looking. Players leave the launcher open
// while they play, and every animated frame is drawn again in software where there is no
// GPU: when the window is not the active window, is minimised or hidden, the root element
// takes the class `motion-paused`, and the style sheets stop their endless animations at
// their resting frame; they start again when the window is active again. Timers and
// calls to the backend are not touched: the status refresh and the download poll go on.
// (WebKitGTK blurs the page when its top-level window loses the focus, and hides it when
// the window is unmapped or minimised.)

export const PAUSED_CLASS = 'motion-paused';

export function watchMotion(win = globalThis.window) {
  const doc = win.document;
  let focused = doc.hasFocus();

  const apply = () => {
    const looking = focused && doc.visibilityState !== 'hidden';
    doc.documentElement.classList.toggle(PAUSED_CLASS, !looking);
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
    doc.documentElement.classList.remove(PAUSED_CLASS);
  };
}
