import { defineIcon } from './Icon.js';

export const ExitIcon = defineIcon('ExitIcon', 'x-circle', { size: 32, fill: '#FE5F57', stroke: '#730000' });
