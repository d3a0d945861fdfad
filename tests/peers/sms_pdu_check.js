// SMS PDUs read and written by node-pdu, for the modem PDU tests.
//
//   node sms_pdu_check.js parse <hex>...
//     One line per PDU: "ok" and the fields node-pdu reads, or "err" and why.
//   node sms_pdu_check.js vp <seconds>...
//     One line per period: the relative validity octet node-pdu writes.
//   node sms_pdu_check.js received
//     One line per received PDU (SMS-DELIVER built by node-pdu, status
//     reports assembled from node-pdu's address and time-stamp fields): a
//     name, the PDU, and the fields node-pdu reads back from it.
//
// Fields are tab-separated key=value pairs; texts are given as the hex of
// their UTF-8 bytes, so that any character survives the trip.
'use strict';

const path = require('path');
const pdu = require(path.join(__dirname, 'node_modules', 'node-pdu'));

const { Deliver, Report, Submit, utils } = pdu;
const { SCA, SCTS, VP } = utils;

const hexOfText = (text) => Buffer.from(text, 'utf8').toString('hex').toUpperCase();
const hex2 = (n) => n.toString(16).toUpperCase().padStart(2, '0');

function addressText(sca) {
  const phone = sca.phone || '';
  return phone && sca.type.getValue() === 0x91 ? '+' + phone : phone;
}

// The fields of a parsed PDU.
function describe(parsed) {
  const fields = {
    kind: parsed instanceof Submit ? 'submit' : parsed instanceof Deliver ? 'deliver' : 'report',
    sca: addressText(parsed.serviceCenterAddress),
    addr: addressText(parsed.address),
    addrtype: hex2(parsed.address.type.getValue()),
    first: hex2(parsed.type.getValue()),
    pid: hex2(parsed.protocolIdentifier.getValue()),
    dcs: hex2(parsed.dataCodingScheme.getValue()),
  };
  if (parsed instanceof Report) {
    fields.mr = parsed.reference;
    fields.status = hex2(parsed.status);
    fields.scts = timestamp(parsed.dateTime);
    fields.dt = timestamp(parsed.discharge);
    return fields;
  }
  if (parsed instanceof Submit) fields.mr = parsed.messageReference;
  const part = parsed.data.parts[0];
  fields.text = hexOfText(parsed.data.getText());
  fields.udh = part && part.header ? part.header.toString() : '-';
  fields.ud = part ? part.data : '';
  return fields;
}

// "YYYY-MM-DD hh:mm:ss" as written in the PDU, and the zone in minutes.
function timestamp(scts) {
  const iso = scts.getIsoString();
  return iso.substring(0, 10) + '_' + iso.substring(11, 19) + '_' + String(scts.tzOff + 0);
}

function line(values) {
  return Object.entries(values)
    .map(([k, v]) => k + '=' + v)
    .join('\t');
}

function parseMode(pdus) {
  const out = [];
  for (const text of pdus) {
    try {
      out.push('ok\t' + line(describe(pdu.parse(text))));
    } catch (e) {
      out.push('err\t' + String(e.message).replace(/\s+/g, ' '));
    }
  }
  return out;
}

function vpMode(periods) {
  return periods.map((seconds) => {
    const submit = new Submit('+4412345', 'x');
    return new VP({ interval: Number(seconds) }).toString(submit);
  });
}

// The service-centre part of a PDU that node-pdu writes for the number.
function smscPart(number) {
  const d = new Deliver('+4412345', 'x');
  d.setServiceCenterAddress(number);
  const text = d.getPartStrings()[0];
  return text.substring(0, 2 + 2 * parseInt(text.substring(0, 2), 16));
}

function address(number, detect) {
  const sca = new SCA(true);
  sca.setPhone(number, detect);
  return sca;
}

function receivedMode() {
  const cases = [];
  const add = (name, text) => {
    const parsed = pdu.parse(text);
    cases.push(name + '\t' + text + '\t' + line(describe(parsed)));
  };
  const when = (y, mo, d, h, mi, s, zone) =>
    new SCTS(new Date(Date.UTC(y, mo - 1, d, h, mi, s)), zone);

  // Messages.
  const deliver = (to, text, options, zone) => {
    const d = new Deliver(to, text, options);
    d.setServiceCenterAddress('+447785016005');
    d.setServiceCenterTimeStamp(when(2024, 6, 30, 23, 59, 58, zone));
    return d.getPartStrings();
  };
  add('text', deliver('+447700900123', 'Hello, world!', {}, 60)[0]);
  add('text-extension', deliver('+4412345', 'Price [cheap] {x} ~^|\\', {}, -270)[0]);
  add('text-euro', deliver('+4412345', 'Price: 5€', {}, 0)[0]);
  add('text-national', deliver(address('0712345678', true), 'National sender', {}, 0)[0]);
  add('text-alphanumeric', deliver(address('Vodafone', true), 'From a name', {}, 0)[0]);
  add('text-160', deliver('+4412345', 'abcdefghij'.repeat(16), {}, 0)[0]);
  // '@' is septet 0: last in a group of eight it looks like filler.
  add('text-at-end-8', deliver('+4412345', 'abcdefg@', {}, 0)[0]);
  add('text-at-end-16', deliver('+4412345', 'abcdefghijklmno@', {}, 0)[0]);
  add('ucs2', deliver('+4412345', 'Привет, мир ☺', {}, 0)[0]);
  const long = deliver('+4412345', 'Part text. '.repeat(20), {}, 0);
  long.forEach((text, i) => add('concat-text-' + (i + 1), text));
  const longUcs2 = deliver('+4412345', 'Ünïcödé ☺ '.repeat(9), {}, 0);
  longUcs2.forEach((text, i) => add('concat-ucs2-' + (i + 1), text));

  // 8-bit data: the header fields by node-pdu, the user data written here
  // (node-pdu writes 8-bit data as UCS-2).
  // SMSC, first octet, address, PID, DCS, SCTS, UDL and the data.
  const smsc = smscPart('+447785016005');
  const addr = address('+4412345', false).toString();
  const scts = when(2024, 1, 2, 3, 4, 5, 0).toString();
  add('binary-8bit', smsc + '00' + addr + '00' + '04' + scts + '05' + '00FF7F8001');
  add('binary-8bit-udh',
      smsc + '40' + addr + '00' + 'F5' + scts + '0D' + '0B05040B8423F000030A0201' + 'AB');

  // Status reports: every status the gateway names, and some it does not.
  const statuses = [
    0x00, 0x01, 0x02, 0x10, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x30, 0x3f, 0x40,
    0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x5f, 0x60, 0x61, 0x62, 0x63,
    0x64, 0x65, 0x66, 0x7f, 0xff,
  ];
  statuses.forEach((status, i) => {
    const zone = [0, 60, -270, 345, -720][i % 5];
    const submitted = when(2025, 12, 31, 23, 58, 59, zone).toString();
    const reported = when(2026, 1, 1, 0, 1, 2, zone).toString();
    const to = address(i % 2 ? '0712345678' : '+447700900123', true).toString();
    add('report-' + hex2(status),
        smsc + '06' + hex2((i * 7 + 1) & 0xff) + to + submitted + reported + hex2(status));
  });
  return cases;
}

const [mode, ...args] = process.argv.slice(2);
let out;
if (mode === 'parse') out = parseMode(args);
else if (mode === 'vp') out = vpMode(args);
else if (mode === 'received') out = receivedMode();
else {
  process.stderr.write('usage: sms_pdu_check.js parse|vp|received ...\n');
  process.exit(2);
}
process.stdout.write(out.join('\n') + '\n');
