// Test pictures for the `art` scheme: any 64-digit content hash is answered with a 1280 × 800
// PNG whose colours follow from the hash, so different worlds look different in screenshots
// and no picture file needs to be kept in the tree. Anything else is not found.
import zlib from 'node:zlib';

const CRC_TABLE = Array.from({length: 256}, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
}

// A vertical gradient from `top` to `bottom` ([r, g, b]), with a darker ground band.
export function gradientPng(width, height, top, bottom) {
  const row = width * 3 + 1;
  const raw = Buffer.alloc(row * height);
  for (let y = 0; y < height; y++) {
    const t = y / (height - 1);
    const ground = y > height * 0.7 ? 0.55 : 1;
    const rgb = top.map((v, i) => Math.round((v + (bottom[i] - v) * t) * ground));
    raw[y * row] = 0;
    for (let x = 0; x < width; x++) raw.set(rgb, y * row + 1 + x * 3);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // bit depth
  header[9] = 2;  // truecolour
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const made = new Map();

// The picture for a content hash, or null when the text is not one.
export function pictureFor(hash) {
  if (!/^[0-9a-f]{64}$/.test(hash)) return null;
  if (!made.has(hash)) {
    const byte = (i) => parseInt(hash.slice(i * 2, i * 2 + 2), 16);
    const top = [byte(0) / 3 + 40, byte(1) / 3 + 60, byte(2) / 3 + 90];
    const bottom = [byte(3) / 6 + 10, byte(4) / 6 + 15, byte(5) / 6 + 20];
    made.set(hash, gradientPng(1280, 800, top, bottom));
  }
  return made.get(hash);
}
