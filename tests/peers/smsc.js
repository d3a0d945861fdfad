// A scriptable SMSC on 127.0.0.1 for the SMPP library's tests, built on the
// npm package smpp (its server side).
//
//   node smsc.js [--port N]     listens on port N (without it, a free port)
//
// Prints one line per event on stdout:
//   LISTEN <port>
//   SESSION <sid>
//   CLOSE <sid>
//   PDU <sid> <command> key=value ...   (every PDU received; strings
//                                        URI-encoded, buffers in hex, raw=
//                                        the whole PDU in hex)
//   SENT <sid> <command> <sequence_number>
//   WIRE <sid> <in|out> <hex>            (every PDU read or written, as its
//                                        bytes on the wire)
// and reads one JSON command a line on stdin:
//   {"cmd":"submit_mode","mode":"auto"|"hold"|"nack"|"status","status":S}
//       auto: answer submit_sm and data_sm with message_id "M<seq>";
//       hold: keep them until "respond"; nack: generic_nack with their
//       sequence number; status: answer each with command_status S
//   {"cmd":"respond","seq":N,"status":S,"message_id":"X"}
//   {"cmd":"send","command":"deliver_sm","params":{...},"hex":["short_message"]}
//       fields named in "hex" are given as hexadecimal text
//   {"cmd":"raw","hex":"..."}        bytes written as they stand
//   {"cmd":"enquire_link"}
//   {"cmd":"drop"}                   the latest session's connection is cut
//   {"cmd":"quit"}
// Each command is acknowledged with "OK <cmd>" once it has been carried out.
// Commands go to the latest session. The process ends by itself when stdin
// closes.
'use strict';
const path = require('path');
const readline = require('readline');
const smpp = require(path.join(__dirname, 'node_modules', 'smpp'));

// Fields stay as they are on the wire: no text decoding or encoding.
smpp.PDU.prototype._filter = function () {};
const fromBuffer = smpp.PDU.prototype.fromBuffer;
smpp.PDU.prototype.fromBuffer = function (buffer) {
  Object.defineProperty(this, 'raw', {value: buffer.toString('hex'), enumerable: false});
  return fromBuffer.call(this, buffer);
};

let mode = 'auto';
let modeStatus = 0;
const held = new Map();
const sessions = [];
let nextSid = 0;

function out(line) {
  process.stdout.write(line + '\n');
}

function format(value) {
  if (Buffer.isBuffer(value)) return value.toString('hex');
  if (typeof value === 'number') return String(value);
  if (typeof value === 'string') return encodeURIComponent(value);
  return encodeURIComponent(JSON.stringify(value));
}

function describe(sid, pdu) {
  const parts = ['PDU', sid, pdu.command];
  for (const key of Object.keys(pdu)) {
    if (key === 'command' || key === 'command_length') continue;
    parts.push(key + '=' + format(pdu[key]));
  }
  parts.push('raw=' + (pdu.raw || ''));
  return parts.join(' ');
}

const server = smpp.createServer(function (session) {
  const sid = ++nextSid;
  session.sid = sid;
  sessions.push(session);
  out('SESSION ' + sid);
  session.on('error', function () {});
  session.on('close', function () {
    out('CLOSE ' + sid);
  });
  session.on('send', function (pdu) {
    out('WIRE ' + sid + ' out ' + pdu.toBuffer().toString('hex'));
    if (!pdu.isResponse()) out('SENT ' + sid + ' ' + pdu.command + ' ' + pdu.sequence_number);
  });
  session.on('pdu', function (pdu) {
    out('WIRE ' + sid + ' in ' + (pdu.raw || ''));
    out(describe(sid, pdu));
    switch (pdu.command) {
      case 'bind_transmitter':
      case 'bind_receiver':
      case 'bind_transceiver':
        session.send(pdu.response({system_id: 'SMSC'}));
        break;
      case 'submit_sm':
      case 'data_sm':
        if (mode === 'hold') {
          held.set(pdu.sequence_number, {session: session, pdu: pdu});
        } else if (mode === 'status') {
          session.send(pdu.response({command_status: modeStatus, message_id: ''}));
        } else if (mode === 'nack') {
          session.send(new smpp.PDU('generic_nack', {
            sequence_number: pdu.sequence_number, command_status: 0x08}));
        } else {
          session.send(pdu.response({message_id: 'M' + pdu.sequence_number}));
        }
        break;
      case 'enquire_link':
        session.send(pdu.response());
        break;
      case 'unbind':
        session.send(pdu.response());
        session.close();
        break;
      default:
        break;
    }
  });
});

function latest() {
  return sessions[sessions.length - 1];
}

function handle(command) {
  const session = latest();
  switch (command.cmd) {
    case 'submit_mode':
      mode = command.mode;
      modeStatus = command.status || 0;
      break;
    case 'respond': {
      const h = held.get(command.seq);
      if (!h) break;
      held.delete(command.seq);
      h.session.send(h.pdu.response({
        command_status: command.status || 0,
        message_id: command.message_id || ''}));
      break;
    }
    case 'send': {
      const params = Object.assign({}, command.params || {});
      for (const key of command.hex || []) params[key] = Buffer.from(params[key], 'hex');
      session.send(new smpp.PDU(command.command, params));
      break;
    }
    case 'raw':
      session.socket.write(Buffer.from(command.hex, 'hex'));
      break;
    case 'enquire_link':
      session.enquire_link();
      break;
    case 'drop':
      session.socket.destroy();
      break;
    case 'quit':
      process.exit(0);
      break;
    default:
      out('ERROR unknown command ' + command.cmd);
  }
}

const input = readline.createInterface({input: process.stdin});
input.on('line', function (line) {
  if (!line.trim()) return;
  try {
    const command = JSON.parse(line);
    handle(command);
    out('OK ' + command.cmd);
  } catch (e) {
    out('ERROR ' + encodeURIComponent(String(e)));
  }
});
input.on('close', function () {
  process.exit(0);
});

const portAt = process.argv.indexOf('--port');
const port = portAt > 0 ? Number(process.argv[portAt + 1]) : 0;
server.listen(port, '127.0.0.1', function () {
  out('LISTEN ' + server.address().port);
});
