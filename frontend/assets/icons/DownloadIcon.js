import { defineIcon } from './Icon.js';

export const DownloadIcon = defineIcon('DownloadIcon', 'arrow-down-tray', { size: 16 });
