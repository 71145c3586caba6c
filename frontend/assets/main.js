import { mountRoot } from './lib/dom.js';
import { PageRoot } from './components/PageRoot.js';

mountRoot(PageRoot, {}, document.getElementById('app'));
