import { Component, h, scoped } from '../lib/dom.js';
import { call } from '../lib/backend.js';
import { ExitIcon } from '../icons/ExitIcon.js';
import { LauncherView } from './LauncherView.js';
import { SettingsView } from './SettingsView.js';

const S = '.scope-root';
const el = scoped('scope-root');

// The page's root: the exit button and whichever view is shown. Switching the view
// destroys the one shown and creates the other with fresh state.
export class PageRoot extends Component {
  static styles = `
main${S} {
  display: flex; flex-direction: column; align-items: center; justify-content: center;
  width: 100%; height: 100%;
}
button${S} {
  background: none; border: none; cursor: pointer; padding: 8px;
  width: 200px; height: 56px; color: #fff; border-radius: 8px; box-shadow: #333 0 0 4px;
  display: flex; flex-direction: row; align-items: center; justify-content: center;
}
button.close${S} {
  position: absolute; top: 0; left: 0; margin: 8px; width: 48px; height: 48px;
  display: flex; flex-direction: row; align-items: center; justify-content: center;
  box-shadow: none;
}
`;

  constructor(props) {
    super(props);
    this.state = { view: 'main' };
    this.openSettings = () => this.setState({ view: 'settings' });
    this.closeSettings = () => this.setState({ view: 'main' });
  }

  render() {
    const launcher = this.state.view === 'main';
    return el('main', null,
      el('button', {
        class: 'close',
        'aria-label': 'Exit',
        // Under the launcher view the exit button lies beneath the view's container:
        // keep it out of the keyboard's reach and of assistive tools as well.
        tabindex: launcher ? '-1' : null,
        'aria-hidden': launcher ? 'true' : null,
        onclick: () => call('Exit').catch(() => {}),
      }, h(ExitIcon)),
      launcher
        ? h(LauncherView, { openSettings: this.openSettings })
        : h(SettingsView, { closeSettings: this.closeSettings }));
  }
}
