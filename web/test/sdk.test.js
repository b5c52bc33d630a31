// The official OpenAI and Anthropic clients, in node, against the agent running headless with
// the stand-in for Claude Code: what apps written for those APIs see of Vantorel.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { standIn, startAgent, tempDir } from './harness.js';

// The origin of the app; node's fetch sends the header as given, as a browser would send it.
const ORIGIN = 'http://127.0.0.1:5173';
const PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

let agent;
let token;

// Pairs ORIGIN with the agent, answering its question on the terminal; resolves with the token.
async function pair(a, origin = ORIGIN) {
  const reply = fetch(`http://127.0.0.1:${a.port}/v1/pair`, {
    method: 'POST',
    headers: { Origin: origin, 'Content-Type': 'application/json' },
    body: JSON.stringify({ appName: 'SDK App' }),
  });
  await a.answer(true);
  const res = await reply;
  assert.equal(res.status, 200);
  return (await res.json()).token;
}

// Retries stay off unless a test is about them, so each request starts at most one run.
function openai(options = {}) {
  return new OpenAI({
    apiKey: token,
    baseURL: `http://127.0.0.1:${agent.port}/v1`,
    defaultHeaders: { Origin: ORIGIN },
    maxRetries: 0,
    ...options,
  });
}

function anthropic(options = {}) {
  return new Anthropic({
    apiKey: token,
    baseURL: `http://127.0.0.1:${agent.port}`,
    defaultHeaders: { Origin: ORIGIN },
    maxRetries: 0,
    ...options,
  });
}

// The stream-json line the run wrote to the stand-in's standard input.
function lastInput() {
  const run = standIn.lastRun(agent.record);
  return JSON.parse(run.stdin.trim());
}

async function waitUntil(condition, timeout = 10_000) {
  const deadline = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error('the condition never held');
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function rejection(promise) {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  assert.fail('the request did not fail');
}

before(async () => {
  agent = await startAgent();
  token = await pair(agent);
});

after(async () => {
  await agent?.stop();
});

describe('OpenAI client', () => {
  test('a completion, not streamed', async () => {
    standIn.use(agent.record, 'answer');
    const completion = await openai().chat.completions.create({
      model: 'haiku',
      messages: [
        { role: 'system', content: 'Be brief.' },
        { role: 'user', content: 'Say hello.' },
      ],
      temperature: 0.2,
      max_tokens: 100,
    });
    assert.equal(completion.object, 'chat.completion');
    assert.equal(completion.choices[0].message.content, 'Hello, world');
    assert.equal(completion.choices[0].finish_reason, 'stop');
    assert.deepEqual(
      [completion.usage.prompt_tokens, completion.usage.completion_tokens, completion.usage.total_tokens],
      [42, 4, 46],
    );
    const run = standIn.lastRun(agent.record);
    assert.equal(run.system, 'Be brief.');
    assert.equal(run.stdin, 'Say hello.');
    assert.deepEqual(run.argv.slice(run.argv.indexOf('--model'), run.argv.indexOf('--model') + 2), [
      '--model',
      'haiku',
    ]);
  });

  test('streamed, with the usage chunk, and through the stream helper', async () => {
    standIn.use(agent.record, 'answer');
    const stream = await openai().chat.completions.create({
      model: 'sonnet',
      messages: [{ role: 'user', content: 'Say hello.' }],
      stream: true,
      stream_options: { include_usage: true },
    });
    const pieces = [];
    let usage;
    for await (const chunk of stream) {
      if (chunk.choices[0]?.delta?.content) pieces.push(chunk.choices[0].delta.content);
      if (chunk.usage) usage = chunk.usage;
    }
    assert.deepEqual(pieces, ['Hello', ', world']);
    assert.equal(usage.prompt_tokens, 42);

    standIn.use(agent.record, 'answer');
    const runner = openai().chat.completions.stream({
      model: 'sonnet',
      messages: [{ role: 'user', content: 'Say hello.' }],
    });
    const final = await runner.finalChatCompletion();
    assert.equal(final.choices[0].message.content, 'Hello, world');
    assert.equal(final.choices[0].message.role, 'assistant');
  });

  test('the models list', async () => {
    const ids = [];
    for await (const model of openai().models.list()) ids.push(model.id);
    assert.deepEqual(ids, ['haiku', 'sonnet', 'opus']);
  });

  test('an image and a three-turn conversation', async () => {
    standIn.use(agent.record, 'answer');
    await openai().chat.completions.create({
      model: 'haiku',
      messages: [
        { role: 'user', content: 'My name is Ada.' },
        { role: 'assistant', content: 'Hello, Ada.' },
        {
          role: 'user',
          content: [
            { type: 'text', text: 'What is in this picture, Ada asks?' },
            { type: 'image_url', image_url: { url: `data:image/png;base64,${PNG}` } },
          ],
        },
      ],
    });
    const content = lastInput().message.content;
    const text = content.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
    assert.match(text, /My name is Ada\.[\s\S]*Hello, Ada\.[\s\S]*What is in this picture, Ada asks\?/);
    assert.deepEqual(
      content.filter((b) => b.type === 'image'),
      [{ type: 'image', source: { type: 'base64', media_type: 'image/png', data: PNG } }],
    );
  });

  test('errors: unpaired, refused parameters, a picture by address', async () => {
    let err = await rejection(
      openai({ apiKey: 'f'.repeat(64) }).chat.completions.create({ model: 'haiku', messages: [{ role: 'user', content: 'hi' }] }),
    );
    assert.ok(err instanceof OpenAI.AuthenticationError);
    assert.equal(err.status, 401);
    assert.equal(err.error.message, 'Not paired.');

    err = await rejection(
      openai().chat.completions.create({ model: 'haiku', n: 2, messages: [{ role: 'user', content: 'hi' }] }),
    );
    assert.ok(err instanceof OpenAI.BadRequestError);
    assert.equal(err.param, 'n');

    err = await rejection(
      openai().chat.completions.create({
        model: 'haiku',
        messages: [{ role: 'user', content: [{ type: 'image_url', image_url: { url: 'https://example.com/a.png' } }] }],
      }),
    );
    assert.ok(err instanceof OpenAI.BadRequestError);
    assert.equal(err.param, 'messages[0].content[0].image_url.url');
  });

  test('a run error, streamed and not; the client does not run it again', async () => {
    standIn.use(agent.record, 'fail');
    const stream = await openai().chat.completions.create({
      model: 'haiku',
      messages: [{ role: 'user', content: 'hi' }],
      stream: true,
    });
    const err = await rejection(
      (async () => {
        for await (const chunk of stream) void chunk;
      })(),
    );
    assert.ok(err instanceof OpenAI.APIError);
    assert.match(err.message, /Prompt is too long/);

    const runs = standIn.runs(agent.record).length;
    const single = await rejection(
      openai({ maxRetries: 2 }).chat.completions.create({ model: 'haiku', messages: [{ role: 'user', content: 'hi' }] }),
    );
    assert.ok(single instanceof OpenAI.InternalServerError);
    assert.equal(single.status, 502);
    assert.equal(single.code, 'claude_error');
    assert.equal(standIn.runs(agent.record).length, runs + 1);
  });
});

describe('Anthropic client', () => {
  test('a message, not streamed, with the key as x-api-key', async () => {
    standIn.use(agent.record, 'answer');
    const message = await anthropic().messages.create({
      model: 'claude-haiku-4-5',
      max_tokens: 1024,
      system: 'Be brief.',
      messages: [{ role: 'user', content: 'Say hello.' }],
    });
    assert.equal(message.type, 'message');
    assert.deepEqual(message.content, [{ type: 'text', text: 'Hello, world' }]);
    assert.equal(message.stop_reason, 'end_turn');
    assert.equal(message.usage.input_tokens, 12);
    assert.equal(message.usage.cache_read_input_tokens, 30);
    const run = standIn.lastRun(agent.record);
    assert.equal(run.system, 'Be brief.');
    assert.ok(run.argv.includes('claude-haiku-4-5'));
  });

  test('streamed, through the stream helper', async () => {
    standIn.use(agent.record, 'answer');
    const stream = anthropic().messages.stream({
      model: 'haiku',
      max_tokens: 1024,
      messages: [{ role: 'user', content: 'Say hello.' }],
    });
    const pieces = [];
    stream.on('text', (piece) => pieces.push(piece));
    const final = await stream.finalMessage();
    assert.deepEqual(pieces, ['Hello', ', world']);
    assert.equal(final.content[0].text, 'Hello, world');
    assert.equal(final.usage.output_tokens, 4);
  });

  test('the models list', async () => {
    const ids = [];
    for await (const model of anthropic().models.list()) ids.push(model.id);
    assert.deepEqual(ids, ['haiku', 'sonnet', 'opus']);
  });

  test('an image and a three-turn conversation', async () => {
    standIn.use(agent.record, 'answer');
    await anthropic().messages.create({
      model: 'haiku',
      max_tokens: 1024,
      messages: [
        { role: 'user', content: 'My name is Ada.' },
        { role: 'assistant', content: 'Hello, Ada.' },
        {
          role: 'user',
          content: [
            { type: 'image', source: { type: 'base64', media_type: 'image/png', data: PNG } },
            { type: 'text', text: 'What is in this picture, Ada asks?' },
          ],
        },
      ],
    });
    const content = lastInput().message.content;
    const text = content.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
    assert.match(text, /My name is Ada\.[\s\S]*Hello, Ada\.[\s\S]*What is in this picture, Ada asks\?/);
    assert.equal(content.filter((b) => b.type === 'image').length, 1);
  });

  test('errors: unpaired, a refused block, a run error in the stream', async () => {
    let err = await rejection(
      anthropic({ apiKey: 'f'.repeat(64) }).messages.create({ model: 'haiku', max_tokens: 5, messages: [{ role: 'user', content: 'hi' }] }),
    );
    assert.ok(err instanceof Anthropic.AuthenticationError);
    assert.equal(err.error.error.message, 'Not paired.');

    err = await rejection(
      anthropic().messages.create({
        model: 'haiku',
        max_tokens: 5,
        messages: [{ role: 'user', content: [{ type: 'image', source: { type: 'url', url: 'https://example.com/a.png' } }] }],
      }),
    );
    assert.ok(err instanceof Anthropic.BadRequestError);
    assert.match(err.error.error.message, /^messages\.0\.content\.0\.source\.type: /);

    standIn.use(agent.record, 'fail');
    err = await rejection(
      anthropic().messages.stream({ model: 'haiku', max_tokens: 5, messages: [{ role: 'user', content: 'hi' }] }).finalMessage(),
    );
    assert.ok(err instanceof Anthropic.APIError);
    assert.match(err.message, /Prompt is too long/);
  });
});

describe('both clients', () => {
  test('busy: a third prompt while two run', async () => {
    standIn.use(agent.record, 'slow');
    const held = [];
    for (let i = 0; i < 2; i++) {
      const stream = await openai().chat.completions.create({
        model: 'haiku',
        messages: [{ role: 'user', content: 'one' }],
        stream: true,
      });
      const it = stream[Symbol.asyncIterator]();
      await it.next(); // the role chunk: the run holds its slot
      held.push(stream);
    }
    const oa = await rejection(openai().chat.completions.create({ model: 'haiku', messages: [{ role: 'user', content: 'x' }] }));
    assert.ok(oa instanceof OpenAI.RateLimitError);
    assert.equal(oa.code, 'busy');
    const an = await rejection(anthropic().messages.create({ model: 'haiku', max_tokens: 5, messages: [{ role: 'user', content: 'x' }] }));
    assert.ok(an instanceof Anthropic.RateLimitError);
    assert.equal(an.error.error.type, 'rate_limit_error');
    for (const stream of held) stream.controller.abort();
  });

  // `vantorel stop` while a call runs: the call ends once, with the clients' own error, and
  // neither client starts it again (before, a call not streamed lost its connection without an
  // answer and was retried twice, so that it took three stops to end it).
  test('a stopped call ends once and is not started again', async () => {
    standIn.use(agent.record, 'slow');
    let requests = 0;
    const counted = (...args) => {
      requests += 1;
      return fetch(...args);
    };
    const calls = {
      'OpenAI, not streamed': () =>
        openai({ maxRetries: 2, fetch: counted }).chat.completions.create({
          model: 'haiku',
          messages: [{ role: 'user', content: 'Take your time.' }],
        }),
      'OpenAI, streamed': async () => {
        const stream = await openai({ maxRetries: 2, fetch: counted }).chat.completions.create({
          model: 'haiku',
          messages: [{ role: 'user', content: 'Take your time.' }],
          stream: true,
        });
        for await (const chunk of stream) void chunk;
      },
      'Anthropic, not streamed': () =>
        anthropic({ maxRetries: 2, fetch: counted }).messages.create({
          model: 'haiku',
          max_tokens: 5,
          messages: [{ role: 'user', content: 'Take your time.' }],
        }),
      'Anthropic, streamed': () =>
        anthropic({ maxRetries: 2, fetch: counted })
          .messages.stream({ model: 'haiku', max_tokens: 5, messages: [{ role: 'user', content: 'Take your time.' }] })
          .finalMessage(),
    };
    for (const [name, call] of Object.entries(calls)) {
      const runs = standIn.runs(agent.record).length;
      const before = requests;
      const ended = rejection(call());
      await waitUntil(() => standIn.runs(agent.record).length === runs + 1);
      assert.equal(await agent.stopAnswers(), 'Stopped 1 answer.\n', name);
      const err = await ended;
      const Client = name.startsWith('OpenAI') ? OpenAI : Anthropic;
      assert.ok(err instanceof Client.APIError, `${name}: ${err}`);
      assert.match(err.message, /Stopped by the user\./, name);
      if (name.endsWith('not streamed')) assert.equal(err.status, 503, name);
      await new Promise((r) => setTimeout(r, 300)); // room for a retry, were there one
      assert.equal(requests - before, 1, `${name}: requests sent`);
      assert.equal(standIn.runs(agent.record).length, runs + 1, `${name}: runs started`);
    }
  });

  test('Claude Code signed out: 503, not retried', async () => {
    const dir = tempDir('signed-out');
    const scenario = path.join(dir, 'auth.scn');
    fs.writeFileSync(scenario, 'out {"loggedIn": false}\n');
    const other = await startAgent({ env: { FAKE_CLAUDE_SCENARIO: scenario } });
    try {
      const key = await pair(other);
      // Both clients retry a 5xx answer twice by default; the agent tells them not to.
      let requests = 0;
      const counted = (...args) => {
        requests += 1;
        return fetch(...args);
      };
      const oa = await rejection(
        new OpenAI({ apiKey: key, baseURL: `http://127.0.0.1:${other.port}/v1`, defaultHeaders: { Origin: ORIGIN }, fetch: counted })
          .chat.completions.create({ model: 'haiku', messages: [{ role: 'user', content: 'x' }] }),
      );
      assert.ok(oa instanceof OpenAI.InternalServerError);
      assert.equal(oa.status, 503);
      assert.equal(oa.code, 'not_logged_in');
      const an = await rejection(
        new Anthropic({ apiKey: key, baseURL: `http://127.0.0.1:${other.port}`, defaultHeaders: { Origin: ORIGIN }, fetch: counted })
          .messages.create({ model: 'haiku', max_tokens: 5, messages: [{ role: 'user', content: 'x' }] }),
      );
      assert.equal(an.status, 503);
      assert.equal(an.error.error.message, 'Claude Code is not signed in.');
      assert.equal(requests, 2);
    } finally {
      await other.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
