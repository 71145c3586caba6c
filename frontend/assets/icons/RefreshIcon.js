import { defineIcon } from './Icon.js';

export const RefreshIcon = defineIcon('RefreshIcon', 'arrow-path', { size: 40 });
