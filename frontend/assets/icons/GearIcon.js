import { defineIcon } from './Icon.js';

export const GearIcon = defineIcon('GearIcon', 'cog-6-tooth', { size: 32, fill: '#016f4e' });
