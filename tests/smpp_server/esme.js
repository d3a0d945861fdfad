// An SMPP client application (ESME) for the tests of the gateway's SMPP
// server, built on the npm package smpp (its client side).
//
//   node esme.js <folder holding node_modules>
//
// Prints one line per event on stdout:
//   CONNECTED
//   CLOSE
//   PDU <command> key=value ...          (every PDU received; strings
//                                         URI-encoded, buffers in hex)
//   RESP <command> <command_status> <message_id>
//                                        (the answer to a request sent)
// and reads one JSON command a line on stdin:
//   {"cmd":"connect","port":N}          ("tls":true: over TLS)
//   {"cmd":"send","command":"submit_sm","params":{...},"hex":["short_message"]}
//       fields named in "hex" are given as hexadecimal text
//   {"cmd":"raw","hex":"..."}            bytes written as they stand (a PDU
//                                        the package would not build); its
//                                        answer shows as a PDU line
//   {"cmd":"deliver_status","status":S}  deliver_sm is answered with S
//                                        (0 until told otherwise)
//   {"cmd":"close"}
// Each command is acknowledged with "OK <cmd>" once it has been carried out
// (a connect once connected). The process ends by itself when stdin closes.
'use strict';
const path = require('path');
const readline = require('readline');
const smpp = require(path.join(process.argv[2], 'node_modules', 'smpp'));

// Fields stay as they are on the wire: no text decoding or encoding.
smpp.PDU.prototype._filter = function () {};

let session = null;
let deliverStatus = 0;

function out(line) {
  process.stdout.write(line + '\n');
}

function format(value) {
  if (Buffer.isBuffer(value)) return value.toString('hex');
  if (typeof value === 'number') return String(value);
  if (typeof value === 'string') return encodeURIComponent(value);
  return encodeURIComponent(JSON.stringify(value));
}

function describe(pdu) {
  const parts = ['PDU', pdu.command];
  for (const key of Object.keys(pdu)) {
    if (key === 'command' || key === 'command_length') continue;
    parts.push(key + '=' + format(pdu[key]));
  }
  return parts.join(' ');
}

function connect(command, done) {
  // Over TLS with "tls": true (the gateway's certificate is its own).
  session = smpp.connect(
      {host: '127.0.0.1', port: command.port, tls: !!command.tls, rejectUnauthorized: false}, done);
  session.on('error', function () {});
  session.on('close', function () {
    out('CLOSE');
  });
  session.on('pdu', function (pdu) {
    out(describe(pdu));
    if (pdu.command === 'deliver_sm') {
      session.send(pdu.response({command_status: deliverStatus}));
    } else if (pdu.command === 'enquire_link') {
      session.send(pdu.response());
    }
  });
}

function handle(command, done) {
  switch (command.cmd) {
    case 'connect':
      connect(command, function () {
        out('CONNECTED');
        done();
      });
      return;
    case 'send': {
      const params = Object.assign({}, command.params || {});
      for (const key of command.hex || []) params[key] = Buffer.from(params[key], 'hex');
      const name = command.command;
      session.send(new smpp.PDU(name, params), function (resp) {
        out('RESP ' + name + ' ' + resp.command_status + ' ' +
            encodeURIComponent(resp.message_id || ''));
      });
      break;
    }
    case 'raw':
      session.socket.write(Buffer.from(command.hex, 'hex'));
      break;
    case 'deliver_status':
      deliverStatus = command.status || 0;
      break;
    case 'close':
      if (session) session.socket.destroy();
      break;
    default:
      out('ERROR unknown command ' + command.cmd);
  }
  done();
}

const input = readline.createInterface({input: process.stdin});
input.on('line', function (line) {
  if (!line.trim()) return;
  let command;
  try {
    command = JSON.parse(line);
  } catch (e) {
    out('ERROR ' + encodeURIComponent(String(e)));
    return;
  }
  try {
    handle(command, function () {
      out('OK ' + command.cmd);
    });
  } catch (e) {
    out('ERROR ' + encodeURIComponent(String(e)));
  }
});
input.on('close', function () {
  process.exit(0);
});
