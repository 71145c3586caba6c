import { Component, scoped } from '../lib/dom.js';
import { shapes } from './shapes.js';

const el = scoped('scope-icon');

// Builds an icon component: one outline icon of the set on a 24 x 24 view box, drawn
// with round caps and joins. `stroke` defaults to the text colour of the button that
// holds the icon; `fill` fills each closed shape of the drawing.
export function defineIcon(name, shape, { size, fill = 'none', stroke = 'currentColor' }) {
  const paths = shapes[shape];
  if (!paths) throw new Error(`unknown icon shape ${shape}`);
  const Icon = class extends Component {
    render() {
      return el('svg', {
        xmlns: 'http://www.w3.org/2000/svg',
        viewBox: '0 0 24 24',
        width: size,
        height: size,
        fill,
        stroke,
        'stroke-width': '1.5',
        'aria-hidden': 'true',
      }, paths.map((d) => el('path', { 'stroke-linecap': 'round', 'stroke-linejoin': 'round', d })));
    }
  };
  Object.defineProperty(Icon, 'name', { value: name });
  return Icon;
}
