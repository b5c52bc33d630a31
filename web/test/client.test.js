// The page client's reading of answers that the real agent does not give on demand: a stream
// cut short, events it does not know, answers that are not the agent's. fetch is replaced by a
// stub that answers with the given status, type and body pieces.
import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';
import { imageFrom, STORAGE_KEY, Vantorel } from '../vantorel.js';

const realFetch = globalThis.fetch;
afterEach(() => {
  globalThis.fetch = realFetch;
});

function answer(status, type, pieces) {
  globalThis.fetch = async () => {
    const bytes = pieces.map((p) => new TextEncoder().encode(p));
    const body = new ReadableStream({
      pull(controller) {
        if (bytes.length > 0) controller.enqueue(bytes.shift());
        else controller.close();
      },
    });
    return new Response(body, { status, headers: { 'Content-Type': type } });
  };
}

function client(token = 'a'.repeat(64)) {
  const map = new Map(token ? [[STORAGE_KEY, token]] : []);
  const storage = {
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => map.set(k, v),
    removeItem: (k) => map.delete(k),
  };
  return new Vantorel({ port: 47821, storage });
}

const SSE = 'text/event-stream';
const JSON_TYPE = 'application/json';

describe('ask', () => {
  test('joins the pieces, leaves unknown events alone and resolves on "done"', async () => {
    // A multi-byte letter cut between two reads must come out whole.
    const wire = 'event: delta\ndata: {"text":"caf\u00e9 "}\n\nevent: progress\ndata: not json\n\n' +
      'event: delta\ndata: {"text":"au lait"}\n\nevent: done\ndata: {"text":"caf\u00e9 au lait","usage":{"output_tokens":3}}\n\n';
    const bytes = new TextEncoder().encode(wire);
    const cut = bytes.indexOf(0xa9); // second byte of é
    globalThis.fetch = async () =>
      new Response(
        new ReadableStream({
          start(c) {
            c.enqueue(bytes.slice(0, cut));
            c.enqueue(bytes.slice(cut));
            c.close();
          },
        }),
        { status: 200, headers: { 'Content-Type': SSE } },
      );
    const pieces = [];
    const result = await client().ask({ prompt: 'x', onDelta: (p, soFar) => pieces.push([p, soFar]) });
    assert.deepEqual(pieces, [['café ', 'café '], ['au lait', 'café au lait']]);
    assert.deepEqual(result, { text: 'café au lait', usage: { output_tokens: 3 } });
  });

  const failures = [
    ['an "error" event', 200, SSE, ['event: error\ndata: {"code":"claude_error","message":"Prompt is too long"}\n\n'],
      { code: 'claude_error', message: 'Prompt is too long', status: 0 }],
    ['a stream that ends without "done" or "error"', 200, SSE, ['event: delta\ndata: {"text":"Hel"}\n\n'],
      { code: 'interrupted', message: 'The answer ended before it was complete.', status: 0 }],
    ['a stream cut inside its last event', 200, SSE, ['event: delta\ndata: {"text":"a"}\n\nevent: done\ndata: {"te'],
      { code: 'interrupted', message: 'The answer ended before it was complete.', status: 0 }],
    ['a JSON error before the stream', 429, JSON_TYPE, ['{"error":{"code":"busy","message":"Too many concurrent requests."}}'],
      { code: 'busy', message: 'Too many concurrent requests.', status: 429 }],
    ['a known event with unreadable data', 200, SSE, ['event: delta\ndata: {oops\n\n'],
      { code: 'bad_response', message: 'The agent sent an unreadable "delta" event.', status: 0 }],
    ['something else on the port', 404, 'text/html', ['<h1>Not Found</h1>'],
      { code: 'bad_response', message: 'The agent answered 404 without JSON.', status: 404 }],
  ];
  for (const [name, status, type, pieces, expected] of failures) {
    test(`rejects on ${name}`, async () => {
      answer(status, type, pieces);
      const err = await client().ask({ prompt: 'x' }).catch((e) => e);
      assert.equal(err.name, 'VantorelError');
      assert.deepEqual({ code: err.code, message: err.message, status: err.status }, expected);
    });
  }
});

describe('ask with a conversation and images', () => {
  test('sends them as given, and leaves them out when not given', async () => {
    const sent = [];
    globalThis.fetch = async (url, init) => {
      sent.push(JSON.parse(init.body));
      return new Response('event: done\ndata: {"text":"ok","usage":null}\n\n', {
        status: 200,
        headers: { 'Content-Type': SSE },
      });
    };
    const bytes = new Uint8Array(70_000).map((_, i) => (i * 7) % 256);
    const image = await imageFrom(new Blob([bytes], { type: 'image/png' }));
    assert.deepEqual(image, { mediaType: 'image/png', data: Buffer.from(bytes).toString('base64') });
    const messages = [
      { role: 'user', content: 'Name a colour.' },
      { role: 'assistant', content: 'Blue.' },
    ];
    await client().ask({ prompt: 'And this one?', messages, images: [image] });
    await client().ask({ prompt: 'Plain' });
    assert.deepEqual(sent, [{ prompt: 'And this one?', messages, images: [image] }, { prompt: 'Plain' }]);
  });
});

describe('ask with a schema', () => {
  test('sends it and resolves with the value as structured', async () => {
    let sent;
    globalThis.fetch = async (url, init) => {
      sent = JSON.parse(init.body);
      return new Response('event: done\ndata: {"text":"{\\"n\\":1}","structured":{"n":1},"usage":null}\n\n', {
        status: 200,
        headers: { 'Content-Type': SSE },
      });
    };
    const schema = { type: 'object', properties: { n: { type: 'integer' } } };
    const result = await client().ask({ prompt: 'Count', schema });
    assert.deepEqual(sent, { prompt: 'Count', schema });
    assert.deepEqual(result, { text: '{"n":1}', structured: { n: 1 }, usage: null });
  });
});

describe('the stored token', () => {
  test('is forgotten when the agent refuses it, and unpairing then counts as done', async () => {
    const c = client();
    answer(401, JSON_TYPE, ['{"error":{"code":"unauthorized","message":"Not paired."}}']);
    await assert.rejects(c.ask({ prompt: 'x' }), { code: 'unauthorized' });
    assert.equal(c.isPaired(), false);

    const d = client();
    await d.unpair();
    assert.equal(d.isPaired(), false);
  });

  test('is forgotten when status says this page is not paired', async () => {
    const c = client();
    answer(200, JSON_TYPE, ['{"ok":true,"name":"vantorel","version":"0.1.0","claudeInstalled":true,"loggedIn":true,"paired":false}']);
    assert.equal((await c.status()).paired, false);
    assert.equal(c.isPaired(), false);
  });
});
