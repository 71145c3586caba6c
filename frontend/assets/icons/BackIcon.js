import { defineIcon } from './Icon.js';

export const BackIcon = defineIcon('BackIcon', 'arrow-uturn-left', { size: 32, fill: '#016f4e' });
