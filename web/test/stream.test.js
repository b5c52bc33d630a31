// The event-stream reader on its own: the agent's stream arrives cut at arbitrary places, and
// other servers on the way (or later agents) may use any line ending the format allows.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { EventStreamParser } from '../vantorel.js';

// Feeds the pieces one by one and collects every event, including those end() gives.
function read(pieces) {
  const p = new EventStreamParser();
  const out = [];
  for (const piece of pieces) out.push(...p.push(piece));
  out.push(...p.end());
  return out;
}

const delta = (text) => ({ event: 'delta', data: JSON.stringify({ text }) });

describe('EventStreamParser', () => {
  const wire = 'event: delta\ndata: {"text":"Hel"}\n\nevent: delta\ndata: {"text":"lo"}\n\n' +
    'event: done\ndata: {"text":"Hello","usage":null}\n\n';
  const expected = [delta('Hel'), delta('lo'), { event: 'done', data: '{"text":"Hello","usage":null}' }];

  test('gives the same events wherever the stream is cut', () => {
    for (let size = 1; size <= wire.length; size++) {
      const pieces = [];
      for (let i = 0; i < wire.length; i += size) pieces.push(wire.slice(i, i + size));
      assert.deepEqual(read(pieces), expected, `pieces of ${size}`);
    }
  });

  const cases = [
    ['CR LF line ends', ['event: delta\r\ndata: {"text":"a"}\r\n\r\n'], [delta('a')]],
    ['CR LF cut between CR and LF', ['event: delta\r', '\ndata: {"text":"a"}\r', '\n\r', '\n'], [delta('a')]],
    ['lone CR line ends', ['event: delta\rdata: {"text":"a"}\r\r'], [delta('a')]],
    ['no space after the colon', ['event:delta\ndata:{"text":"a"}\n\n'], [delta('a')]],
    ['only the first space is dropped', ['data:  x\n\n'], [{ event: 'message', data: ' x' }]],
    ['several data lines join with LF', ['data: a\ndata: b\n\n'], [{ event: 'message', data: 'a\nb' }]],
    ['comments and unknown fields are skipped', [': keep-alive\nid: 7\nretry: 10\nevent: delta\ndata: {"text":"a"}\n\n'], [delta('a')]],
    ['an event without data is not dispatched', ['event: delta\n\nevent: delta\ndata: {"text":"a"}\n\n'], [delta('a')]],
    ['an empty data line is dispatched with empty data', ['data:\n\n'], [{ event: 'message', data: '' }]],
    ['the name does not carry over to the next event', ['event: limit\ndata: 1\n\ndata: 2\n\n'], [{ event: 'limit', data: '1' }, { event: 'message', data: '2' }]],
    ['a leading byte-order mark is ignored', ['\uFEFFevent: delta\ndata: {"text":"a"}\n\n'], [delta('a')]],
    ['an unfinished last event is dropped', ['event: delta\ndata: {"text":"a"}\n\nevent: done\ndata: {}\n'], [delta('a')]],
    ['line breaks inside JSON strings stay escaped', ['event: delta\ndata: {"text":"a\\nb"}\n\n'], [delta('a\nb')]],
  ];
  for (const [name, pieces, events] of cases) {
    test(name, () => assert.deepEqual(read(pieces), events));
  }
});
