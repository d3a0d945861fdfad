// Reads queued binary message parts, one a line, builds the SMS-SUBMIT PDU a
// phone link would send for each, and parses it back with node-pdu:
//   in:  <dcs hex> <udh hex> <data hex>
//   out: <elements> <alphabet> <data hex>
//        elements as "<type>:<data>" joined by ',' (hexadecimal), or
//        "ERR <reason>"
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
  const [dcs, udh, data] = line.trim().split(' ');
  // No service centre, SMS-SUBMIT with UDHI, reference 0, destination 1234,
  // pid 0, no validity period; 8-bit data counted in octets.
  const pdu = '00' + '41' + '00' + '04812143' + '00' + dcs + hex2((udh.length + data.length) / 2) +
      udh + data;
  try {
    const part = parse(pdu).getParts()[0];
    const ies = part.header.ies.map((ie) => hex2(ie.type) + ':' + String(ie.dataHex).toUpperCase());
    out.push([ies.join(','), parse(pdu).dataCodingScheme.textAlphabet,
      String(part.data).toUpperCase()].join(' '));
  } catch (e) {
    out.push('ERR ' + String(e.message).replace(/\s+/g, ' '));
  }
}
process.stdout.write(out.join('\n') + '\n');
