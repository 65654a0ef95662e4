// A receipt composed by an ESC/POS encoder from npm, for
// tests/render/oracle_tests.cpp: the test says what the receipt holds, this
// writes the peer's bytes, and the test prints them to the simulator and
// reads the picture back. Only run, as a second opinion on what a receipt's
// bytes are; nothing of it goes into the library.
//
//   node peer_receipt.mjs OUT.bin '{"lines": [...], "barcodes": [...], "qr": [...]}'
//
// lines:    {"text": "...", "font": "A" or "B", "size": 1 to 8}
// barcodes: {"data": "...", "symbology": "ean13", "code128", ...}
// qr:       {"data": "...", "level": "l", "m", "q" or "h", "size": module dots}
import { writeFileSync } from 'node:fs';
import ReceiptPrinterEncoder from '@point-of-sale/receipt-printer-encoder';

const [out, layout] = process.argv.slice(2);
if (!out || !layout) {
  process.stderr.write('usage: node peer_receipt.mjs OUT.bin JSON\n');
  process.exit(2);
}
const receipt = JSON.parse(layout);

const e = new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 48 });
e.initialize();
// A blank line first and everything centred, as the test's own receipts
// are, so that no glyph or bar touches the picture's edge.
e.newline();
e.align('center');
for (const line of receipt.lines ?? []) {
  e.font(line.font ?? 'A').size(line.size ?? 1, line.size ?? 1).line(line.text);
}
e.font('A').size(1, 1);
for (const b of receipt.barcodes ?? []) {
  e.barcode(b.data, b.symbology, { height: 80, width: 2, text: true });
  e.newline();
}
for (const q of receipt.qr ?? []) {
  e.qrcode(q.data, { model: 2, size: q.size ?? 6, errorlevel: q.level ?? 'm' });
  e.newline();
}
e.newline(2);
e.cut('full');
writeFileSync(out, e.encode());
