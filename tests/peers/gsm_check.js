// Packs generated GSM texts with two independent 7-bit codecs (node-pdu and
// gsm7) and prints one line per case for the septet packing test:
//   <fill bits> <septets> <text as UTF-8 hex> <node-pdu hex or -> <gsm7 hex or ->
// Texts cover every character of the default alphabet and its extension
// table, lengths on and around the 7-septet and 160-septet boundaries, and
// every number of fill bits from 0 to 6.
'use strict';

const path = require('path');
const modules = path.join(__dirname, 'node_modules');
const { utils } = require(path.join(modules, 'node-pdu'));
const gsm7 = require(path.join(modules, 'gsm7'));

const Helper = utils.Helper;

// The default alphabet in septet order (the escape 0x1B left out) and the
// extension characters, written out here rather than taken from either codec.
const basic = Array.from(
  '@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞ\u001bÆæßÉ !"#¤%&\'()*+,-./0123456789:;<=>?' +
  '¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà');
if (basic.length !== 128) throw new Error('alphabet has ' + basic.length + ' characters');
const alphabet = basic.filter((c) => c !== '\u001b');
const extension = Array.from('^{}\\[~]|€');

// A small deterministic generator, so every run checks the same texts.
let state = 0x2545f491;
function random(n) {
  state ^= state << 13; state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5; state >>>= 0;
  return state % n;
}

// A text of exactly the given number of septets; about one character in six
// is an extension character. It never ends in '@', which on a septet boundary
// reads the same as the filler.
function makeText(septets) {
  let text = '';
  let left = septets;
  while (left > 0) {
    if (left >= 2 && random(6) === 0) {
      text += extension[random(extension.length)];
      left -= 2;
    } else {
      let c = alphabet[random(alphabet.length)];
      if (left === 1 && c === '@') c = 'A';
      text += c;
      left -= 1;
    }
  }
  return text;
}

const texts = [];
for (const septets of [1, 2, 6, 7, 8, 9, 14, 15, 16, 152, 153, 159, 160, 161, 320]) {
  texts.push(makeText(septets));
}
// Every character once, the whole alphabet followed by the extension table.
texts.push(alphabet.join('') + extension.join(''));
texts.push(extension.join(''));

function septetCount(text) {
  let n = 0;
  for (const c of text) n += extension.includes(c) ? 2 : 1;
  return n;
}

const lines = [];
for (const text of texts) {
  for (let fill = 0; fill <= 6; fill++) {
    // node-pdu places the section sign wrongly in its table; leave it out there.
    const pdu = text.includes('§') ? '-' : Helper.encode7Bit(text, fill).result;
    const g = fill === 0 ? gsm7.encode(text).toString('hex').toUpperCase() : '-';
    lines.push([fill, septetCount(text), Buffer.from(text, 'utf8').toString('hex'), pdu, g].join(' '));
  }
}
process.stdout.write(lines.join('\n') + '\n');
