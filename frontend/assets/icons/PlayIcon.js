import { defineIcon } from './Icon.js';

export const PlayIcon = defineIcon('PlayIcon', 'play-circle', { size: 40 });
