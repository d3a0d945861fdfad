// Reads queued binary messages, one a line, builds the SMS-SUBMIT PDU a phone
// link would send for each, and parses it back with node-pdu:
//   in:  <dcs hex> <udh hex or -> <data hex or -> <user data length>
//   out: <elements or -> <group> <alphabet> <indication> <indication type> <store> <discard> <text>
//        elements as "<type>:<data>" joined by ',' (hexadecimal), flags 0 or
//        1, the text as UTF-8 hexadecimal or -; or "ERR <reason>"
'use strict';

const path = require('path');
const { parse } = require(path.join(__dirname, '..', 'peers', 'node_modules', 'node-pdu'));

function hex2(n) {
  return n.toString(16).padStart(2, '0').toUpperCase();
}

const input = require('fs').readFileSync(0, 'utf8');
const out = [];
for (const line of input.split('\n')) {
  if (!line.trim()) continue;
  const [dcs, udhField, data, udl] = line.trim().split(' ');
  const udh = udhField === '-' ? '' : udhField;
  const pdu = '00' + (udh ? '41' : '01') + '00' + '04812143' + '00' + dcs +
      hex2(Number(udl)) + udh + (data === '-' ? '' : data);
  try {
    const sms = parse(pdu);
    const part = sms.getParts()[0];
    const h = part && part.header;
    const d = sms.dataCodingScheme;
    const ies = h ? h.ies.map((ie) => hex2(ie.type) + ':' + String(ie.dataHex).toUpperCase()) : [];
    const text = Buffer.from(sms.data.getText(), 'utf8').toString('hex');
    out.push([
      ies.length ? ies.join(',') : '-',
      d.encodeGroup,
      d.textAlphabet,
      d.messageIndication,
      d.messageIndicationType,
      (d.storeMessage || d.storeMessageUCS2) ? 1 : 0,
      d.discardMessage ? 1 : 0,
      text || '-',
    ].join(' '));
  } catch (e) {
    out.push('ERR ' + String(e.message).replace(/\s+/g, ' '));
  }
}
process.stdout.write(out.join('\n') + '\n');
