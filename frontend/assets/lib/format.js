const UNITS = ['Bytes', 'KiB', 'MiB', 'GiB', 'TiB'];

// Byte counts for the progress line, with at most two decimals: 1536 -> "1.5 KiB".
export function formatBytes(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '0 Bytes';
  // Below one byte the logarithm turns negative and counts of 1024^5 and more have no
  // unit of their own: both stay within the table of units.
  const index = Math.min(UNITS.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  // toFixed rounds an exact half up; parseFloat drops the trailing zeros and a bare point.
  return `${parseFloat((bytes / 1024 ** index).toFixed(2))} ${UNITS[index]}`;
}
