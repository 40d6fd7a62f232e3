// Reads the screen of an Xvfb started with -fbdir: its framebuffer is an XWD image.

import { readFileSync } from "node:fs";

// Returns { width, height, pixel(x, y) -> [r, g, b] } for a 24/32-bit TrueColor screen.
export function readXwd(path) {
  const data = readFileSync(path);
  const u32 = (index) => data.readUInt32BE(index * 4);
  const headerSize = u32(0);
  const width = u32(4);
  const height = u32(5);
  const byteOrder = u32(7);
  const bitsPerPixel = u32(11);
  const bytesPerLine = u32(12);
  const colours = u32(19);
  if (bitsPerPixel !== 32) throw new Error(`unexpected ${bitsPerPixel} bits per pixel`);
  const start = headerSize + colours * 12;
  return {
    width,
    height,
    pixel(x, y) {
      const at = start + y * bytesPerLine + x * 4;
      // LSBFirst keeps blue first in memory.
      return byteOrder === 0
        ? [data[at + 2], data[at + 1], data[at]]
        : [data[at + 1], data[at + 2], data[at + 3]];
    },
  };
}
