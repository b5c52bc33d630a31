// The stand-in for the Messages API on its own, read by the official Anthropic client: what it
// answers is what the real service would answer in shape, so Claude Code and the tests that
// script it can rely on it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';
import { startMessagesApi } from './messages-api.js';

let api;
let client;

before(async () => {
  api = await startMessagesApi();
  client = new Anthropic({ apiKey: 'stand-in-key', baseURL: api.url, maxRetries: 0 });
});

after(async () => {
  await api?.stop();
});

const ask = { model: 'claude-stand-in', max_tokens: 100, messages: [{ role: 'user', content: 'Hi' }] };

test('text and tool calls, streamed and not, in the order queued; then the default', async () => {
  await api.reset();
  const call = { type: 'tool_use', name: 'mcp__srv__t', input: { q: 'a long enough query to need pieces' } };
  await api.answer([
    { pieces: ['Hel', 'lo'], usage: { input_tokens: 3, output_tokens: 2 } },
    { text: 'Let me look.', content: [call] },
    { structured: { n: 1 }, match: 'tool_result' },
  ]);
  const stream = client.messages.stream(ask);
  const pieces = [];
  stream.on('text', (t) => pieces.push(t));
  const streamed = await stream.finalMessage();
  assert.deepEqual(pieces, ['Hel', 'lo']);
  assert.equal(streamed.stop_reason, 'end_turn');
  assert.deepEqual(streamed.usage.output_tokens, 2);

  const tooled = await client.messages.stream(ask).finalMessage();
  assert.equal(tooled.stop_reason, 'tool_use');
  assert.deepEqual(tooled.content[0], { type: 'text', text: 'Let me look.' });
  assert.equal(tooled.content[1].name, 'mcp__srv__t');
  assert.deepEqual(tooled.content[1].input, call.input);

  // An answer with a match waits for a request that fits; others get the default meanwhile.
  const plain = await client.messages.create(ask);
  assert.deepEqual(plain.content, [{ type: 'text', text: 'Hello from the stand-in.' }]);
  const followUp = await client.messages.create({
    ...ask,
    messages: [
      ...ask.messages,
      { role: 'assistant', content: tooled.content },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: tooled.content[1].id, content: 'x' }] },
    ],
  });
  assert.equal(followUp.content[0].name, 'StructuredOutput');
  assert.deepEqual(followUp.content[0].input, { n: 1 });

  const asked = await api.messageRequests();
  assert.deepEqual(
    asked.map((r) => [r.body.stream === true, r.answer, r.ended]),
    [
      [true, 0, 'complete'],
      [true, 1, 'complete'],
      [false, null, 'complete'],
      [false, 2, 'complete'],
    ],
  );
  // Headers as sent, under lower-case names; this client sends its key as a bearer token.
  assert.equal(asked[0].headers.authorization, 'Bearer stand-in-key');
});

test('error answers, a slow first byte, a cut stream and count_tokens', async () => {
  await api.reset();
  await api.answer([
    { status: 529 },
    { status: 429, headers: { 'retry-after': '7' } },
    { delay: 0.3, text: 'late' },
    { pieces: ['a', 'b', 'c'], dropAfter: 1 },
  ]);
  const overloaded = await client.messages.create(ask).catch((e) => e);
  assert.equal(overloaded.status, 529);
  assert.equal(overloaded.error.error.type, 'overloaded_error');
  const limited = await client.messages.create(ask).catch((e) => e);
  assert.equal(limited.status, 429);
  assert.equal(limited.headers.get('retry-after'), '7');

  const started = Date.now();
  assert.equal((await client.messages.create(ask)).content[0].text, 'late');
  assert.ok(Date.now() - started >= 300);

  const cut = await client.messages.stream(ask).finalMessage().catch((e) => e);
  assert.ok(cut instanceof Error);

  const count = await client.messages.countTokens({ model: ask.model, messages: ask.messages });
  assert.ok(count.input_tokens > 0);
  const routes = (await api.requests()).map((r) => [r.path, r.ended]);
  assert.deepEqual(routes.at(-2), ['/v1/messages', 'dropped']);
  assert.deepEqual(routes.at(-1), ['/v1/messages/count_tokens', 'complete']);
});
