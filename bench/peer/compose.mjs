// The peer side of bench/receipt_bench.cpp: composes the same demo receipt
// with an ESC/POS encoder from npm, over and over for a fixed time, and
// prints one line of JSON with the receipts per second. Used only as a
// yardstick; nothing of it goes into the library.
//
//   node compose.mjs [--seconds S] [--warmup S] [--check]
//
// --check prints the bytes of one receipt (hex) instead, to look at.
import { readFileSync } from 'node:fs';
import ReceiptPrinterEncoder from '@point-of-sale/receipt-printer-encoder';

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? Number(args[i + 1]) : fallback;
}
const seconds = option('--seconds', 1);
const warmup = option('--warmup', 0.5);

const PACKAGE = '@point-of-sale/receipt-printer-encoder';
// The script runs from the folder the package is installed in.
const version = JSON.parse(readFileSync(new URL(`./node_modules/${PACKAGE}/package.json`, import.meta.url), 'utf8')).version;

// The receipt's content, exactly as bench/receipt_bench.cpp has it.
const ITEMS = ['Flat white', 'Espresso', 'Almond croissant', 'Sparkling water', 'Pain au chocolat',
               'Orange juice', 'Bagel, cream cheese', 'Green tea', 'Granola bowl', 'Chai latte'];
function itemName(i) { return `${ITEMS[i % ITEMS.length]} x${1 + (i % 3)}`; }
function cents(i) { return 120 + ((i * 137) % 1900); }
function money(c) { return `${Math.floor(c / 100)}.${String(c % 100).padStart(2, '0')} €`; }
const ITEM_COUNT = 32;

// A grey picture: a gradient across, three circles drawn inverted with a
// black ring; rows repeat every 200. Integer arithmetic only, as in C++.
function greyAt(x, y, width) {
  y %= 200;
  let v = Math.floor((x * 255) / (width - 1));
  for (const [cx, cy, r] of [[96, 100, 70], [288, 100, 90], [480, 100, 60]]) {
    const d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
    if (d <= r * r) v = d >= (r - 6) * (r - 6) ? 0 : 255 - v;
  }
  return v;
}
function picture(width, height) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const v = greyAt(x, y, width), i = (y * width + x) * 4;
      data[i] = data[i + 1] = data[i + 2] = v;
      data[i + 3] = 255;
    }
  return { data, width, height };
}
const LOGO = picture(576, 200);

// 80 mm paper: 48 columns of font A; an item is a table row, its name left
// and its price right.
const COLUMNS = [{ width: 37, marginRight: 1, align: 'left' }, { width: 10, align: 'right' }];

function compose() {
  const e = new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 48, imageMode: 'raster' });
  e.initialize().codepage('cp858');
  e.align('center').image(LOGO, 576, 200, 'floydsteinberg');
  e.bold(true).size(2, 2).line('THE CORNER CAFE').size(1, 1).bold(false);
  e.line('12 Harbour Street');
  e.line('Receipt 1042, table 4');
  e.align('left').rule();
  const rows = [];
  let total = 0;
  for (let i = 0; i < ITEM_COUNT; i++) {
    rows.push([itemName(i), money(cents(i))]);
    total += cents(i);
  }
  e.table(COLUMNS, rows);
  e.rule();
  const vat = Math.floor(total / 11);
  e.table(COLUMNS, [['Subtotal', money(total - vat)], ['VAT 10%', money(vat)]]);
  e.bold(true).table(COLUMNS, [['TOTAL', money(total)]]).bold(false);
  e.table(COLUMNS, [['Card', money(total)]]);
  e.align('center').line('Thank you, come again!');
  e.qrcode('https://example.com/r/1042', { model: 2, size: 6, errorlevel: 'm' });
  e.barcode('400638133393', 'ean13', { height: 80, width: 2, text: true });
  e.cut('full');
  return e.encode();
}

// Dithering of a tall picture alone, as the image command does it.
const TALL = picture(576, 2000);
function tall() {
  const e = new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 48, imageMode: 'raster' });
  return e.image(TALL, 576, 2000, 'floydsteinberg').encode();
}

function rate(fn, s) {
  let n = 0, bytes = 0;
  const start = process.hrtime.bigint();
  const until = start + BigInt(Math.round(s * 1e9));
  let now = start;
  do {
    bytes = fn().length;
    n++;
    now = process.hrtime.bigint();
  } while (now < until);
  return { perSecond: n / (Number(now - start) / 1e9), count: n, bytes };
}

if (args.includes('--check')) {
  process.stdout.write(Buffer.from(compose()).toString('hex') + '\n');
} else {
  rate(compose, warmup);
  const receipts = rate(compose, seconds);
  rate(tall, warmup / 2);
  const image = rate(tall, seconds / 2);
  process.stdout.write(JSON.stringify({
    package: PACKAGE,
    version,
    node: process.version,
    receipts_per_second: receipts.perSecond,
    receipts: receipts.count,
    receipt_bytes: receipts.bytes,
    tall_mpixels_per_second: (image.perSecond * 576 * 2000) / 1e6,
    tall_bytes: image.bytes,
  }) + '\n');
}
