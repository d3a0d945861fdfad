// Reads queued message parts, one a line, builds the SMS-SUBMIT PDU a phone
// link would send for each, and parses it back with node-pdu:
//   in:  <dcs hex> <udh hex or -> <data hex> <user data length>
//   out: <reference> <parts> <part number> <udh as node-pdu rebuilds it or -> <text as UTF-8 hex>
//        or "ERR <reason>"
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
  // No service centre, SMS-SUBMIT (with UDHI when there is a header),
  // reference 0, destination 1234, pid 0, no validity period.
  const pdu = '00' + (udh ? '41' : '01') + '00' + '04812143' + '00' + dcs +
      hex2(Number(udl)) + udh + (data === '-' ? '' : data);
  try {
    const sms = parse(pdu);
    const part = sms.getParts()[0];
    const h = part && part.header;
    out.push([
      h ? h.getPointer() : 0,
      h ? h.getSegments() : 1,
      h ? h.getCurrent() : 1,
      h ? h.toString() : '-',
      Buffer.from(sms.data.getText(), 'utf8').toString('hex') || '-',
    ].join(' '));
  } catch (e) {
    out.push('ERR ' + String(e.message).replace(/\s+/g, ' '));
  }
}
process.stdout.write(out.join('\n') + '\n');
