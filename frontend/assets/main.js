import { mountRoot } from './lib/dom.js';
import { watchMotion } from './lib/motion.js';
import { PageRoot } from './components/PageRoot.js';

watchMotion(window);
mountRoot(PageRoot, {}, document.getElementById('app'));
