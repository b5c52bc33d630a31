// The official OpenAI and Anthropic clients against the agent running the real Claude Code,
// offline: Claude Code sends its model requests to the stand-in for the Messages API, which
// scripts the model's answers and shows what Claude Code asked it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';
import { betaTool } from '@anthropic-ai/sdk/helpers/beta/json-schema';
import { jsonSchemaOutputFormat } from '@anthropic-ai/sdk/helpers/json-schema';
import OpenAI from 'openai';
import { REAL_CLAUDE, pairFromNode, startAgent } from './harness.js';
import { realClaudeEnv, startMessagesApi } from './messages-api.js';

const ORIGIN = 'http://127.0.0.1:5173';
const PDF = 'JVBERi0xLjQKJcfsj6IKNSAw';
const PERSON = {
  type: 'object',
  properties: { name: { type: 'string' }, born: { type: 'integer' } },
  required: ['name', 'born'],
  additionalProperties: false,
};
const ADA = { name: 'Ada', born: 1815 };

let api;
let agent;
let token;

before(async () => {
  api = await startMessagesApi();
  agent = await startAgent({ claude: REAL_CLAUDE, env: realClaudeEnv(api) });
  token = await pairFromNode(agent, ORIGIN, 'Real Claude');
});

after(async () => {
  await agent?.stop();
  await api?.stop();
});

// Each request starts one run of the real program: retries stay off.
function openai() {
  return new OpenAI({
    apiKey: token,
    baseURL: `http://127.0.0.1:${agent.port}/v1`,
    defaultHeaders: { Origin: ORIGIN },
    maxRetries: 0,
    timeout: 60_000,
  });
}

function anthropic() {
  return new Anthropic({
    apiKey: token,
    baseURL: `http://127.0.0.1:${agent.port}`,
    defaultHeaders: { Origin: ORIGIN },
    maxRetries: 0,
    timeout: 60_000,
  });
}

// The last model request Claude Code sent, and its first message's content as blocks.
async function lastAsked() {
  const body = (await api.messageRequests()).at(-1).body;
  const content = body.messages[0].content;
  return { body, blocks: typeof content === 'string' ? [{ type: 'text', text: content }] : content };
}

// The schema of the tool Claude Code offers the model for the value.
function offeredSchema(body) {
  return body.tools.find((t) => t.name === 'StructuredOutput')?.input_schema;
}

// The app's tool, and the model's answers in a loop that calls it: first the call (as Claude Code
// offers the tool), then, once its result is in the conversation, the text.
const WEATHER = {
  type: 'object',
  properties: { city: { type: 'string' } },
  required: ['city'],
  additionalProperties: false,
};
const weatherOf = ({ city }) => `Sunny in ${city}`;
function callWeather(...calls) {
  return {
    content: [
      { type: 'text', text: 'Let me check.' },
      ...calls.map(([id, city]) => ({ type: 'tool_use', id, name: 'mcp__app__get_weather', input: { city } })),
    ],
  };
}
function afterResult(id, city, text) {
  return { match: `Tool result for ${id} (get_weather): ${weatherOf({ city })}`, text };
}

describe('OpenAI client', () => {
  test('a completion, not streamed, then streamed', async () => {
    await api.answer([{ text: 'Hello, world' }, { pieces: ['Hello', ', world'] }]);
    const completion = await openai().chat.completions.create({
      model: 'haiku',
      messages: [
        { role: 'system', content: 'Be brief.' },
        { role: 'user', content: 'Say hello.' },
      ],
    });
    assert.equal(completion.choices[0].message.content, 'Hello, world');
    const { body } = await lastAsked();
    assert.match(body.model, /^claude-haiku/);
    assert.ok(body.system.some((b) => b.text.includes('Be brief.')));

    const stream = await openai().chat.completions.create({
      messages: [{ role: 'user', content: 'Say hello.' }],
      stream: true,
    });
    const pieces = [];
    for await (const chunk of stream) if (chunk.choices[0]?.delta?.content) pieces.push(chunk.choices[0].delta.content);
    assert.deepEqual(pieces, ['Hello', ', world']);
  });

  test('structured output with a JSON schema, parsed and streamed', async () => {
    // The model's prose around the value is no part of the answer.
    const answer = { text: 'Here you are.', structured: ADA };
    await api.answer([answer, answer]);
    const format = { type: 'json_schema', json_schema: { name: 'person', strict: true, schema: PERSON } };
    const parsed = await openai().chat.completions.parse({
      messages: [{ role: 'user', content: 'Who wrote the first program?' }],
      response_format: format,
    });
    assert.deepEqual(parsed.choices[0].message.parsed, ADA);
    assert.deepEqual(offeredSchema((await lastAsked()).body), PERSON);

    const stream = await openai().chat.completions.create({
      messages: [{ role: 'user', content: 'Who wrote the first program?' }],
      response_format: format,
      stream: true,
    });
    let content = '';
    for await (const chunk of stream) content += chunk.choices[0]?.delta?.content ?? '';
    assert.deepEqual(JSON.parse(content), ADA);
  });

  test('a PDF file part reaches the model as a document', async () => {
    await api.answer({ text: 'One page.' });
    const completion = await openai().chat.completions.create({
      messages: [
        {
          role: 'user',
          content: [
            { type: 'text', text: 'How long is it?' },
            { type: 'file', file: { filename: 'a.pdf', file_data: `data:application/pdf;base64,${PDF}` } },
          ],
        },
      ],
    });
    assert.equal(completion.choices[0].message.content, 'One page.');
    const { blocks } = await lastAsked();
    assert.deepEqual(blocks.at(-1), {
      type: 'document',
      source: { type: 'base64', media_type: 'application/pdf', data: PDF },
      title: 'a.pdf',
    });
  });
});

describe('OpenAI client: tools', () => {
  const tools = (ran) => [
    {
      type: 'function',
      function: {
        name: 'get_weather',
        description: 'Current weather for a city.',
        parameters: WEATHER,
        parse: JSON.parse,
        function: (args) => {
          ran.push(args);
          return weatherOf(args);
        },
      },
    },
  ];

  for (const stream of [false, true]) {
    test(`the runTools loop${stream ? ', streamed' : ''}`, async () => {
      await api.reset();
      await api.answer([callWeather(['toolu_o1', 'Paris']), afterResult('toolu_o1', 'Paris', 'It is sunny in Paris.')]);
      const ran = [];
      const runner = openai().chat.completions.runTools({
        messages: [{ role: 'user', content: 'Weather in Paris?' }],
        tools: tools(ran),
        stream,
      });
      assert.equal(await runner.finalContent(), 'It is sunny in Paris.');
      assert.deepEqual(ran, [{ city: 'Paris' }]);
      const asked = await api.messageRequests();
      assert.equal(asked.length, 2);
      const offered = asked[0].body.tools.find((t) => t.name === 'mcp__app__get_weather');
      assert.deepEqual(offered.input_schema, WEATHER);
    });
  }

  test('tool_choice none offers no tool', async () => {
    await api.reset();
    await api.answer({ text: 'I cannot look it up.' });
    const completion = await openai().chat.completions.create({
      messages: [{ role: 'user', content: 'Weather in Paris?' }],
      tools: tools([]).map(({ type, function: { name, parameters } }) => ({ type, function: { name, parameters } })),
      tool_choice: 'none',
    });
    assert.equal(completion.choices[0].message.content, 'I cannot look it up.');
    assert.equal(completion.choices[0].finish_reason, 'stop');
    const { body } = await lastAsked();
    assert.ok(!(body.tools ?? []).some((t) => t.name.startsWith('mcp__')), JSON.stringify(body.tools));
  });
});

describe('Anthropic client: tools', () => {
  const weather = (ran) =>
    betaTool({
      name: 'get_weather',
      description: 'Current weather for a city.',
      inputSchema: WEATHER,
      run: (args) => {
        ran.push(args);
        return weatherOf(args);
      },
    });

  test('the toolRunner loop, two calls in one answer', async () => {
    await api.reset();
    await api.answer([
      callWeather(['toolu_p', 'Paris'], ['toolu_r', 'Rome']),
      afterResult('toolu_r', 'Rome', 'Sunny in both.'),
    ]);
    const ran = [];
    const message = await anthropic().beta.messages.toolRunner({
      max_tokens: 100,
      messages: [{ role: 'user', content: 'Weather in Paris and Rome?' }],
      tools: [weather(ran)],
    });
    assert.deepEqual(message.content, [{ type: 'text', text: 'Sunny in both.' }]);
    assert.deepEqual(ran, [{ city: 'Paris' }, { city: 'Rome' }]);
    const asked = await api.messageRequests();
    assert.equal(asked.length, 2);
    // Both results came back in the one message that followed the calls.
    const last = asked[1].body.messages[0].content.map((b) => b.text ?? '').join('\n');
    assert.match(last, /Tool result for toolu_p \(get_weather\): Sunny in Paris/);
  });

  test('the toolRunner loop, streamed', async () => {
    await api.reset();
    await api.answer([callWeather(['toolu_s', 'Oslo']), afterResult('toolu_s', 'Oslo', 'Sunny in Oslo.')]);
    const ran = [];
    const runner = anthropic().beta.messages.toolRunner({
      max_tokens: 100,
      messages: [{ role: 'user', content: 'Weather in Oslo?' }],
      tools: [weather(ran)],
      stream: true,
    });
    const kinds = [];
    for await (const stream of runner) {
      const message = await stream.finalMessage();
      kinds.push(message.content.map((b) => b.type).join('+'));
    }
    assert.deepEqual(kinds, ['text+tool_use', 'text']);
    assert.deepEqual(ran, [{ city: 'Oslo' }]);
    assert.deepEqual((await runner.done()).content, [{ type: 'text', text: 'Sunny in Oslo.' }]);
  });
});

describe('Anthropic client', () => {
  test('a message, not streamed, then through the stream helper', async () => {
    await api.answer([{ text: 'Hello, world' }, { pieces: ['Hello', ', world'] }]);
    const message = await anthropic().messages.create({
      max_tokens: 100,
      messages: [{ role: 'user', content: 'Say hello.' }],
    });
    assert.deepEqual(message.content, [{ type: 'text', text: 'Hello, world' }]);
    const stream = anthropic().messages.stream({
      max_tokens: 100,
      messages: [{ role: 'user', content: 'Say hello.' }],
    });
    const pieces = [];
    stream.on('text', (t) => pieces.push(t));
    assert.equal(await stream.finalText(), 'Hello, world');
    assert.deepEqual(pieces, ['Hello', ', world']);
  });

  test('structured output: output_config.format, and the beta output_format', async () => {
    await api.answer([{ structured: ADA }, { structured: ADA }]);
    const message = await anthropic().messages.parse({
      max_tokens: 100,
      messages: [{ role: 'user', content: 'Who wrote the first program?' }],
      output_config: { format: jsonSchemaOutputFormat(PERSON) },
    });
    assert.deepEqual(message.parsed_output, ADA);
    assert.equal(message.content.length, 1);

    const beta = await anthropic().beta.messages.create({
      max_tokens: 100,
      messages: [{ role: 'user', content: 'Who wrote the first program?' }],
      output_format: { type: 'json_schema', schema: PERSON },
      betas: ['structured-outputs-2025-11-13'],
    });
    assert.deepEqual(JSON.parse(beta.content[0].text), ADA);
    assert.deepEqual(offeredSchema((await lastAsked()).body), PERSON);
  });

  test('an overloaded model service is a run error, not retried', async () => {
    await api.answer({ status: 529 });
    const err = await anthropic()
      .messages.create({ max_tokens: 100, messages: [{ role: 'user', content: 'Hi' }] })
      .then(
        () => assert.fail('the request did not fail'),
        (e) => e,
      );
    assert.ok(err instanceof Anthropic.APIError);
    assert.equal(err.status, 502);
    assert.match(err.message, /API Error: 529/);
  });
});
