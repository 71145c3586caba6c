import { Component, h, scoped } from '../lib/dom.js';
import { call } from '../lib/backend.js';
import { BackIcon } from '../icons/BackIcon.js';

const S = '.scope-settings';
const el = scoped('scope-settings');

// The settings view: back to the launcher, open the client folder, and the local-client
// setting. `localEnabled` stays undefined until the backend has told the stored value.
export class SettingsView extends Component {
  static styles = `
div${S} {
  display: flex; flex-direction: column; align-items: center; justify-content: center; gap: 8px;
}
label${S} { display: flex; flex-direction: row; align-items: center; gap: 16px; }
label${S} > span${S} {
  display: flex; flex-direction: column; align-items: flex-start; justify-content: center;
}
label${S} > input${S} { transform: scale(2); }
button${S} {
  background: none; border: none; cursor: pointer; padding: 8px;
  width: 200px; height: 56px; color: #fff; border-radius: 8px; box-shadow: #333 0 0 4px;
  display: flex; flex-direction: row; align-items: center; justify-content: center;
}
button.close${S} {
  position: absolute; top: 0; right: 0; margin: 8px; width: 48px; height: 48px;
  display: flex; flex-direction: row; align-items: center; justify-content: center;
  box-shadow: none;
}
button.client${S} { background-color: #4e3bf5; height: auto; }
`;

  constructor(props) {
    super(props);
    this.state = { localEnabled: undefined };
  }

  mounted() {
    call('LocalEnabled').then(
      (answer) => this.setLocalEnabled(answer === true),
      () => {}, // stays unknown: the box stays disabled and nothing is sent back
    );
  }

  // Every new known value goes to the backend, the first answer included.
  setLocalEnabled(value) {
    if (!this.alive) return;
    const previous = this.state.localEnabled;
    this.setState({ localEnabled: value });
    if (value !== previous) call('ToggleLocal', value).catch(() => {});
  }

  openClientLocation() {
    console.log('openClientLocation');
    call('OpenClientLocation').catch(() => {});
  }

  render() {
    const { localEnabled } = this.state;
    return [
      el('button', { class: 'close', 'aria-label': 'Back', onclick: () => this.props.closeSettings() }, h(BackIcon)),
      el('div', null,
        el('h1', null, 'Settings'),
        el('button', { class: 'client', onclick: () => this.openClientLocation() }, 'Open client location'),
        el('label', null,
          el('input', {
            type: 'checkbox',
            checked: localEnabled === true,
            disabled: localEnabled === undefined,
            onchange: (event) => this.setLocalEnabled(event.target.checked),
          }),
          el('span', null, 'Enable local client', el('br'), el('em', null, '(advanced, for developer use)')))),
    ];
  }
}
