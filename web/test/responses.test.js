// The official OpenAI client's Responses API against the agent running the real Claude Code,
// offline, with the stand-in for the Messages API as the model's service: a response streamed and
// not, a picture, a conversation of several turns, structured output and a function-tool loop.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import OpenAI from 'openai';
import { REAL_CLAUDE, pairFromNode, startAgent } from './harness.js';
import { realClaudeEnv, startMessagesApi } from './messages-api.js';

const ORIGIN = 'http://127.0.0.1:5173';
const PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
const PERSON = {
  type: 'object',
  properties: { name: { type: 'string' }, born: { type: 'integer' } },
  required: ['name', 'born'],
  additionalProperties: false,
};
const ADA = { name: 'Ada', born: 1815 };
const WEATHER = {
  type: 'object',
  properties: { city: { type: 'string' } },
  required: ['city'],
  additionalProperties: false,
};

let api;
let agent;
let openai;

before(async () => {
  api = await startMessagesApi();
  agent = await startAgent({ claude: REAL_CLAUDE, env: realClaudeEnv(api) });
  const token = await pairFromNode(agent, ORIGIN, 'Responses');
  // Each request starts one run of the real program: retries stay off.
  openai = new OpenAI({
    apiKey: token,
    baseURL: `http://127.0.0.1:${agent.port}/v1`,
    defaultHeaders: { Origin: ORIGIN },
    maxRetries: 0,
    timeout: 60_000,
  });
});

after(async () => {
  await agent?.stop();
  await api?.stop();
});

// The last model request Claude Code sent, and the content of its messages as blocks.
async function lastAsked() {
  const body = (await api.messageRequests()).at(-1).body;
  const blocks = body.messages.flatMap(({ content }) =>
    typeof content === 'string' ? [{ type: 'text', text: content }] : content,
  );
  return { body, blocks };
}

describe('OpenAI client: responses', () => {
  test('a response, not streamed, then streamed', async () => {
    await api.reset();
    await api.answer([{ text: 'Hello, world' }, { pieces: ['Hello', ', world'] }]);
    const response = await openai.responses.create({
      model: 'haiku',
      instructions: 'Be brief.',
      input: 'Say hello.',
      temperature: 0.2,
      store: false,
    });
    assert.equal(response.object, 'response');
    assert.equal(response.status, 'completed');
    assert.equal(response.output_text, 'Hello, world');
    assert.ok(response.usage.input_tokens > 0);
    const { body } = await lastAsked();
    assert.match(body.model, /^claude-haiku/);
    assert.ok(body.system.some((b) => b.text.includes('Be brief.')));

    const stream = await openai.responses.create({ input: 'Say hello.', stream: true });
    const deltas = [];
    const types = [];
    for await (const event of stream) {
      types.push(event.type);
      if (event.type === 'response.output_text.delta') deltas.push(event.delta);
    }
    assert.deepEqual(deltas, ['Hello', ', world']);
    assert.equal(types[0], 'response.created');
    assert.equal(types.at(-1), 'response.completed');
  });

  test('a picture and a conversation of several turns', async () => {
    await api.reset();
    await api.answer({ text: 'A single dot, still.' });
    const response = await openai.responses.create({
      input: [
        { role: 'user', content: 'Remember this picture.' },
        { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: 'I will.' }] },
        {
          role: 'user',
          content: [
            { type: 'input_text', text: 'What is in it?' },
            { type: 'input_image', image_url: `data:image/png;base64,${PNG}`, detail: 'auto' },
          ],
        },
      ],
    });
    assert.equal(response.output_text, 'A single dot, still.');
    const { body, blocks } = await lastAsked();
    assert.ok(blocks.some((b) => b.type === 'image' && b.source.data === PNG), JSON.stringify(blocks));
    // The earlier turns reach the model as the transcript before the new message.
    const asked = JSON.stringify(body.messages);
    assert.match(asked, /User: Remember this picture\./);
    assert.match(asked, /Assistant: I will\./);
    assert.match(asked, /What is in it\?/);
  });

  test('structured output with text.format, parsed and streamed', async () => {
    await api.reset();
    const answer = { text: 'Here you are.', structured: ADA };
    await api.answer([answer, answer]);
    const format = { type: 'json_schema', name: 'person', strict: true, schema: PERSON };
    const parsed = await openai.responses.parse({
      input: 'Who wrote the first program?',
      text: { format },
    });
    assert.deepEqual(parsed.output_parsed, ADA);
    const offered = (await lastAsked()).body.tools.find((t) => t.name === 'StructuredOutput');
    assert.deepEqual(offered.input_schema, PERSON);

    const stream = openai.responses.stream({ input: 'Who wrote the first program?', text: { format } });
    const final = await stream.finalResponse();
    assert.deepEqual(JSON.parse(final.output_text), ADA);
  });

  for (const streamed of [false, true]) {
    test(`a function-tool loop${streamed ? ', streamed' : ''}`, async () => {
      await api.reset();
      await api.answer([
        {
          content: [
            { type: 'text', text: 'Let me check.' },
            { type: 'tool_use', id: 'toolu_r1', name: 'mcp__app__get_weather', input: { city: 'Paris' } },
          ],
        },
        { match: 'Tool result for toolu_r1 (get_weather): Sunny in Paris', text: 'It is sunny in Paris.' },
      ]);
      const tools = [
        { type: 'function', name: 'get_weather', description: 'Current weather.', parameters: WEATHER, strict: true },
        { type: 'web_search' },
      ];
      const input = [{ role: 'user', content: 'Weather in Paris?' }];
      const ask = async () => {
        if (!streamed) return openai.responses.create({ input, tools });
        return openai.responses.stream({ input, tools }).finalResponse();
      };
      const first = await ask();
      const calls = first.output.filter((item) => item.type === 'function_call');
      assert.equal(calls.length, 1, JSON.stringify(first.output));
      assert.equal(calls[0].name, 'get_weather');
      assert.deepEqual(JSON.parse(calls[0].arguments), { city: 'Paris' });
      input.push(...first.output);
      input.push({ type: 'function_call_output', call_id: calls[0].call_id, output: 'Sunny in Paris' });
      const second = await ask();
      assert.equal(second.output_text, 'It is sunny in Paris.');

      const asked = await api.messageRequests();
      assert.equal(asked.length, 2);
      const offered = asked[0].body.tools.map((t) => t.name);
      assert.ok(offered.includes('mcp__app__get_weather'), offered.join());
      assert.ok(!offered.some((name) => /web_search/i.test(name) && name.startsWith('mcp__')), offered.join());
    });
  }

  test('a refusal names the member in OpenAI\'s shape', async () => {
    const err = await openai.responses.create({ input: 'Hi', previous_response_id: 'resp_1' }).then(
      () => assert.fail('the request did not fail'),
      (e) => e,
    );
    assert.ok(err instanceof OpenAI.BadRequestError);
    assert.equal(err.param, 'previous_response_id');
    assert.equal(err.type, 'invalid_request_error');
  });
});
