// What a prompt run writes to Claude Code's standard input.
#pragma once

#include "claude/Prompt.h"

#include <string>
#include <string_view>

namespace vantorel {

// A plain prompt is its text, with a space put in front of a leading "/", which Claude Code
// would otherwise take for a command. Any other prompt (one that offers tools included) is one
// stream-json user message and a line feed (Claude Code then runs with --input-format
// stream-json):
//
//   {"type":"user","message":{"role":"user","content":[BLOCKS]}}
//
// BLOCKS, in this order, each only when it has something to say:
//   - the earlier turns, oldest first, as one text block: a sentence telling Claude that what
//     follows is the conversation so far, then the turns between the lines
//     "<conversation>" and "</conversation>", each beginning on a line of its own with
//     "User: " or "Assistant: ". A turn's images and documents are named there ("[image 1]",
//     "[document 1]", …), each kind counting through the whole conversation, and then its
//     calls of tools, "[called tool NAME with ARGUMENTS, call id ID]". What such calls gave back
//     comes before the turn's own line (and in place of it when the turn says nothing else),
//     one line each: "Tool result for ID (NAME): TEXT", or "Tool error for ID (NAME): TEXT"
//     when the app reports the call as failed; "(NAME)" only when an earlier turn holds the
//     call. The sentence then also tells Claude how calls and results are written, and that
//     it calls tools through the tools offered to it, not in text;
//   - those images, in that order, as image blocks, then those documents as document blocks;
//   - the last user turn's text, after what its calls gave back in the same lines (with the
//     same space before a leading "/" when the text comes first);
//   - the last user turn's images, then its documents.
// A document block is {"type":"document","source":{…},"title":…}: a PDF as a base64 source of
// media type application/pdf, a text file as a text source of media type text/plain; the title
// only when the document has one.
// Texts that are not valid UTF-8 are written with U+FFFD in place of each invalid sequence.
std::string promptStdin(const Prompt& prompt);

// The prompt as one stream-json user message and a line feed, whatever it holds: for a Claude
// Code that was started with --input-format stream-json before the prompt was known. A plain
// prompt's content is its text as one string (with the space before a leading "/"), which
// reaches the model exactly as the plain text of promptStdin does; any other prompt's is the
// line promptStdin writes.
std::string promptLine(const Prompt& prompt);

// The control request that gives such a Claude Code the run's options that a cold start puts on
// its command line, and a line feed:
//
//   {"type":"control_request","request_id":ID,"request":{"subtype":"initialize",
//    "systemPrompt":[SYSTEM],"jsonSchema":SCHEMA}}
//
// "systemPrompt" only with system text, "jsonSchema" only with a schema. Claude Code takes the
// first initialize of a process only, and answers it with a control_response of that ID.
std::string optionsRequest(const Prompt& prompt, std::string_view requestId);

}  // namespace vantorel
