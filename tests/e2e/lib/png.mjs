// A small greyscale PNG as a data URL, for pages that need a real image (a stand-in QR code),
// and a QR code read back from a picture as a phone would read it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// `dark(x, y)` for each pixel of a side x side image, 0 or 255.
export function greyscalePngDataUrl(side, dark) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(side, 0);
  header.writeUInt32BE(side, 4);
  header.set([8, 0, 0, 0, 0], 8);
  const raw = Buffer.alloc(side * (side + 1), 255);
  for (let y = 0; y < side; y++) {
    raw[y * (side + 1)] = 0;
    for (let x = 0; x < side; x++) if (dark(x, y)) raw[y * (side + 1) + 1 + x] = 0;
  }
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
  return `data:image/png;base64,${png.toString('base64')}`;
}

// A QR-like picture: a 4-module quiet zone around 33 modules of finder squares and noise.
export function standInQrDataUrl() {
  const modules = 33;
  const unit = 6;
  const finder = (x, y) => {
    const ring = Math.max(Math.abs(x - 3), Math.abs(y - 3));
    return ring !== 2 && ring <= 3;
  };
  return greyscalePngDataUrl((modules + 8) * unit, (px, py) => {
    const x = Math.floor(px / unit) - 4;
    const y = Math.floor(py / unit) - 4;
    if (x < 0 || y < 0 || x >= modules || y >= modules) return false;
    if (x < 7 && y < 7) return finder(x, y);
    if (x >= modules - 7 && y < 7) return finder(x - (modules - 7), y);
    if (x < 7 && y >= modules - 7) return finder(x, y - (modules - 7));
    if (x < 8 && y < 8) return false;
    if (x >= modules - 8 && y < 8) return false;
    if (x < 8 && y >= modules - 8) return false;
    return ((x * 7 + y * 13 + x * y) % 5) < 2;
  });
}

// The text of the one QR code in a picture (PNG bytes), read by zbarimg (zbar-tools).
export function scanQr(png) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dovrel-qr-'));
  try {
    const file = path.join(dir, 'qr.png');
    fs.writeFileSync(file, png);
    // Its complaints about a missing system bus are no concern here.
    const text = execFileSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    return text.replace(/\n$/, '');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
