// The OpenAI client in a page, against Vantorel: the page pairs once through vantorel.js and
// uses its token as the API key. ?port=N points it at another agent port.
import OpenAI from 'openai';
import { Vantorel } from '../vantorel.js';

const port = Number(new URLSearchParams(location.search).get('port') || 47821);
const agent = new Vantorel({ port });
const $ = (id) => document.getElementById(id);

const messages = []; // the conversation so far, as the Chat Completions API takes it
let running = null; // the stream being read

function client() {
  return new OpenAI({
    apiKey: agent.token(),
    baseURL: `http://127.0.0.1:${port}/v1`,
    // The key is this page's own: Vantorel accepts it only from this origin.
    dangerouslyAllowBrowser: true,
  });
}

function sync() {
  const paired = agent.isPaired();
  $('state').dataset.state = paired ? 'ok' : 'idle';
  $('state').textContent = paired ? 'Connected' : 'Not connected';
  $('connect').disabled = paired;
  $('send').disabled = !paired || running !== null;
  $('stop').disabled = running === null;
}

function showError(text) {
  $('error').textContent = text ?? '';
  $('error').hidden = !text;
}

function addEntry(role, text, picture) {
  const li = document.createElement('li');
  li.dataset.role = role;
  const body = document.createElement('div');
  body.className = 'text';
  body.textContent = text;
  li.append(body);
  if (picture) {
    const img = document.createElement('img');
    img.src = picture;
    img.alt = 'the picture sent';
    li.append(img);
  }
  $('log').append(li);
  return body;
}

function readAsDataURL(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

$('connect').addEventListener('click', async () => {
  showError(null);
  $('connect').disabled = true;
  $('state').textContent = 'Waiting for approval…';
  try {
    await agent.pair('OpenAI client demo');
  } catch (err) {
    showError(`${err.code}: ${err.message}`);
  }
  sync();
});

$('forget').addEventListener('click', () => {
  messages.length = 0;
  $('log').replaceChildren();
  showError(null);
});

$('chat-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  if (running) return;
  showError(null);
  const text = $('prompt').value;
  const file = $('picture').files[0];
  const picture = file ? await readAsDataURL(file) : null;
  const content = picture
    ? [{ type: 'text', text }, { type: 'image_url', image_url: { url: picture } }]
    : text;
  messages.push({ role: 'user', content });
  addEntry('user', text, picture);
  $('prompt').value = '';
  $('picture').value = '';

  const answer = addEntry('assistant', '');
  let soFar = '';
  try {
    running = await client().chat.completions.create({
      model: $('model').value,
      messages,
      stream: true,
      stream_options: { include_usage: true },
    });
    sync();
    for await (const chunk of running) {
      soFar += chunk.choices[0]?.delta?.content ?? '';
      answer.textContent = soFar;
      if (chunk.usage) {
        $('usage').textContent = `Tokens: ${chunk.usage.prompt_tokens} in, ${chunk.usage.completion_tokens} out`;
        $('usage').hidden = false;
      }
    }
    messages.push({ role: 'assistant', content: soFar });
    answer.closest('li').dataset.state = 'done';
  } catch (err) {
    messages.pop(); // the turn that got no answer
    answer.closest('li').remove();
    // The client's errors carry the agent's code (unauthorized, busy, not_logged_in, …).
    showError(err.name === 'APIUserAbortError' ? 'Stopped.' : `${err.code ?? err.status ?? 'error'}: ${err.error?.message ?? err.message}`);
    if (err.status === 401) localStorage.removeItem('vantorel.token');
  } finally {
    running = null;
    sync();
  }
});

$('stop').addEventListener('click', () => running?.controller.abort());

sync();
