#include "claude/ClaudeRun.h"

#include "base/J.h"
#include "base/Log.h"
#include "base/Text.h"
#include "claude/Capture.h"
#include "claude/ClaudeArgs.h"
#include "claude/PromptStdin.h"
#include "claude/RunLine.h"
#include "claude/ToolBridge.h"

#include "platform/PipeStream.h"
#include "platform/PrivateFile.h"

#include <signal.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace vantorel {
namespace {

using Strand = asio::strand<asio::thread_pool::executor_type>;

inline constexpr std::size_t kStderrKept = 4000;
inline constexpr std::size_t kReadChunk = 65536;
// The id of the one control request a run sends a warm Claude Code.
inline constexpr std::string_view kOptionsRequestId = "vantorel-options";

// Claude Code's standard input: what the run writes there goes in order, one write at a time,
// on the run's strand. It closes once everything queued is written and close() was asked for,
// or when a write fails (a child that closed its input simply gets nothing more). Pending writes
// hold it, not the run.
class InputPipe : public std::enable_shared_from_this<InputPipe> {
 public:
  InputPipe(const Strand& strand, int fd) : pipe_(strand, fd) {}

  void write(std::string bytes) {
    if (closing_ || !pipe_.is_open()) return;
    queue_.push_back(std::move(bytes));
    if (queue_.size() == 1) next();
  }
  void close() {
    closing_ = true;
    if (queue_.empty()) shut();
  }

 private:
  void next() {
    asio::async_write(pipe_, asio::buffer(queue_.front()),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                        self->queue_.pop_front();
                        if (ec) self->queue_.clear();
                        if (!self->queue_.empty()) {
                          self->next();
                        } else if (ec || self->closing_) {
                          self->shut();
                        }
                      });
  }
  void shut() {
    std::error_code ignored;
    pipe_.close(ignored);
  }

  PipeStream pipe_;
  std::deque<std::string> queue_;  // the front is being written
  bool closing_ = false;
};

// "300 seconds", "1 second", "0.5 seconds": the time limit as the page is told it.
std::string secondsText(Seconds limit) {
  char number[32];
  std::snprintf(number, sizeof number, "%.10g", limit.count());
  return std::string(number) + (limit == Seconds(1) ? " second" : " seconds");
}

}  // namespace

// Every field is read and written on runStrand only.
struct ClaudeRun::Impl {
  Impl(asio::thread_pool& workers, RunSlots::Ticket ticket)
      : pool(workers), runStrand(asio::make_strand(workers)), slot(std::move(ticket)) {}
  ~Impl() {
    // Pending reads hold only a weak reference to the run; closing ends them now.
    closePipes();
  }
  void closePipes() {
    if (in) in->close();
    in.reset();
    std::error_code ignored;
    for (auto* pipe : {&out, &err}) {
      if (*pipe) (*pipe)->close(ignored);
      pipe->reset();
    }
  }

  asio::thread_pool& pool;
  Strand runStrand;                      // "vantorel.run"
  std::optional<RunSlots::Ticket> slot;  // until the run ends
  WorkDirFn workDir;
  EventFn onEvent;
  EndFn onEnd;
  std::string path;
  Prompt prompt;
  Limits limits;
  std::shared_ptr<WarmSpares> spares;
  WarmSpares::Refill refill;  // let go at the first event: the next spare may start then
  std::string cwd;

  std::shared_ptr<Child> process;
  unsigned child = 0;  // counts the children: a spare given up, then a cold one
  std::shared_ptr<InputPipe> in;
  std::shared_ptr<PipeStream> out, err;
  bool awaitingOptions = false;
  std::optional<asio::steady_timer> optionsTimer;
  bool finished = false;
  std::string buf;  // standard output after the last line feed
  std::string stderrTail;
  RunOutput output = RunOutput::text;  // kept from the prompt, which goes once written
  std::optional<ToolBridge> bridge;    // the server of the app's tools, for a run that has some
  RunReader reader;

  // A run with tools ends at the model's first answer: its calls go back to the app.
  ClaudeArgs::Turns turns() const {
    return bridge ? ClaudeArgs::Turns::one : ClaudeArgs::Turns::any;
  }
  bool sawResult = false;
  bool outEOF = false;
  bool errEOF = false;
  bool exited = false;
  ChildExit exit;
  std::optional<asio::steady_timer> timeoutItem;
  // The system text of the run, in a file of its own for as long as the run lasts: given on the
  // command line it could be read by every local user in /proc/PID/cmdline.
  std::optional<PrivateFile> systemFile;  // from the launch until the run ends
};

namespace {

struct Reader {
  std::weak_ptr<ClaudeRun> run;
  unsigned child;
  std::shared_ptr<PipeStream> pipe;
  std::shared_ptr<std::array<char, kReadChunk>> buffer;
  void (*deliver)(ClaudeRun&, unsigned child, std::string_view bytes);  // empty: end of file

  void start() {
    auto& p = *pipe;
    auto& b = *buffer;
    p.async_read_some(asio::buffer(b), std::move(*this));
  }
  void operator()(std::error_code ec, std::size_t n) {
    auto self = run.lock();
    if (!self) return;
    if (n > 0) deliver(*self, child, std::string_view(buffer->data(), n));
    if (ec) {
      deliver(*self, child, {});
      return;
    }
    start();
  }
};

}  // namespace

std::shared_ptr<ClaudeRun> ClaudeRun::start(asio::thread_pool& pool, RunSlots::Ticket slot,
                                            WorkDirFn workDir, std::string path, Prompt prompt,
                                            EventFn onEvent, EndFn onEnd) {
  return start(pool, std::move(slot), std::move(workDir), std::move(path), std::move(prompt),
               std::move(onEvent), std::move(onEnd), Limits{});
}

std::shared_ptr<ClaudeRun> ClaudeRun::start(asio::thread_pool& pool, RunSlots::Ticket slot,
                                            WorkDirFn workDir, std::string path, Prompt prompt,
                                            EventFn onEvent, EndFn onEnd, Limits limits,
                                            std::shared_ptr<WarmSpares> spares) {
  std::shared_ptr<ClaudeRun> run(new ClaudeRun());
  run->impl_ = std::make_unique<Impl>(pool, std::move(slot));
  auto& s = *run->impl_;
  s.workDir = std::move(workDir);
  s.path = std::move(path);
  s.prompt = std::move(prompt);
  s.onEvent = std::move(onEvent);
  s.onEnd = std::move(onEnd);
  s.limits = limits;
  s.spares = std::move(spares);
  asio::post(s.runStrand, [run] { run->launch(); });
  return run;
}

ClaudeRun::ClaudeRun() = default;
ClaudeRun::~ClaudeRun() = default;

void ClaudeRun::kill() {
  asio::post(impl_->runStrand, [self = shared_from_this()] {
    const bool wasFinished = self->impl_->finished;
    self->killProcess();
    if (!wasFinished) self->finish(std::nullopt, {});
  });
}

void ClaudeRun::launch() {
  auto& s = *impl_;
  // The limit counts from the launch, whatever output arrives meanwhile. The pending wait
  // keeps the run alive until it fires or finish() cancels it.
  s.timeoutItem.emplace(s.runStrand,
                        std::chrono::duration_cast<asio::steady_timer::duration>(s.limits.timeout));
  s.timeoutItem->async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec || self->impl_->finished) return;
    self->killProcess();
    self->finish("error",
                 J::object({{"code", "timeout"},
                            {"message", "Claude Code did not finish within " +
                                            secondsText(self->impl_->limits.timeout) + "."}}));
  });

  try {
    s.cwd = s.workDir();
  } catch (const std::exception& e) {
    failToStart(e.what());
    return;
  }
  if (!s.prompt.tools.empty()) {
    s.bridge.emplace(s.prompt.tools, s.prompt.toolChoice);
    s.prompt.system = s.bridge->systemText(s.prompt.system);
  }
  s.output = s.prompt.schema ? RunOutput::structured : RunOutput::text;
  s.reader = RunReader(s.output, s.bridge ? &*s.bridge : nullptr);
  if (s.spares) {
    // What travels with the prompt is left out: a spare holds nothing of any request.
    auto taken = s.spares->take(
        {s.path,
         ClaudeArgs::promptRun(std::nullopt, s.prompt.model, ClaudeArgs::PromptInput::streamJson,
                               std::nullopt, s.turns()),
         s.cwd},
        exitHandler());
    s.refill = std::move(taken.refill);
    if (taken.spare) {
      useSpare(std::move(*taken.spare));
      return;
    }
  }
  startCold();
}

Child::ExitFn ClaudeRun::exitHandler() {
  return [weak = weak_from_this(), runStrand = impl_->runStrand,
          child = impl_->child](ChildExit exit) {
    asio::post(runStrand, [weak, child, exit] {
      if (auto self = weak.lock()) self->onExited(child, exit);
    });
  };
}

void ClaudeRun::startCold() {
  auto& s = *impl_;
  try {
    if (!s.prompt.system.empty())
      s.systemFile.emplace("the system text", "system-prompt.txt", s.prompt.system);
  } catch (const std::exception& e) {
    failToStart(e.what());
    return;
  }
  std::optional<std::string> systemPath;
  if (s.systemFile) systemPath = s.systemFile->path();

  const auto input =
      s.prompt.plain() ? ClaudeArgs::PromptInput::text : ClaudeArgs::PromptInput::streamJson;
  auto spawned = Child::spawn(
      s.pool,
      {s.path, ClaudeArgs::promptRun(systemPath, s.prompt.model, input, s.prompt.schema, s.turns()),
       Proc::childPATH(s.path), s.cwd, true, true},
      exitHandler());
  if (auto* failure = std::get_if<std::string>(&spawned)) {
    failToStart(*failure);
    return;
  }
  auto& started = std::get<Child::Started>(spawned);
  s.process = started.child;

  // Written asynchronously, so a child that never reads cannot stall the run. The prompt
  // itself is not kept: its images may be megabytes that the run has no further use for.
  s.in = std::make_shared<InputPipe>(s.runStrand, started.in.release());
  s.in->write(s.bridge ? s.bridge->serversRequest() + promptStdin(s.prompt)
                       : promptStdin(s.prompt));
  s.prompt = Prompt{};
  // The tools' server answers Claude Code on its input until the answer is complete.
  if (!s.bridge) s.in->close();
  listenTo(started);
}

// The options first, alone: the prompt follows only once the spare accepted them, so that a
// Claude Code that would answer without them never gets it.
void ClaudeRun::useSpare(Child::Started spare) {
  auto& s = *impl_;
  s.process = spare.child;
  s.in = std::make_shared<InputPipe>(s.runStrand, spare.in.release());
  listenTo(spare);
  s.awaitingOptions = true;
  s.in->write(optionsRequest(s.prompt, kOptionsRequestId));
  s.optionsTimer.emplace(
      s.runStrand, std::chrono::duration_cast<asio::steady_timer::duration>(s.limits.options));
  s.optionsTimer->async_wait([weak = weak_from_this(), child = s.child](std::error_code ec) {
    auto self = weak.lock();
    if (!self || ec || !self->impl_->awaitingOptions || self->impl_->child != child) return;
    self->giveUpSpare("it did not answer the run's options", true);
  });
}

void ClaudeRun::handOver() {
  auto& s = *impl_;
  s.awaitingOptions = false;
  if (s.optionsTimer) s.optionsTimer->cancel();
  s.in->write(s.bridge ? s.bridge->serversRequest() + promptLine(s.prompt) : promptLine(s.prompt));
  s.prompt = Prompt{};
  // Exactly one prompt: its input closes behind it, or once the answer is complete when the
  // tools' server answers on it.
  if (!s.bridge) s.in->close();
}

// The spare is not heard from again; the run starts over cold with the prompt it still holds.
void ClaudeRun::giveUpSpare(const std::string& why, bool disableSpares) {
  auto& s = *impl_;
  Log::warning("A warm Claude Code was given up (" + why + "); the run starts cold.");
  ++s.child;
  s.awaitingOptions = false;
  if (s.optionsTimer) s.optionsTimer->cancel();
  s.closePipes();
  killProcess();
  s.process.reset();
  s.buf.clear();
  s.stderrTail.clear();
  s.outEOF = s.errEOF = s.exited = false;
  s.exit = {};
  if (disableSpares) s.spares->disable("Claude Code did not take a run's options on its input.");
  startCold();
}

void ClaudeRun::listenTo(Child::Started& started) {
  auto& s = *impl_;
  std::weak_ptr<ClaudeRun> weak = weak_from_this();
  s.out = std::make_shared<PipeStream>(s.runStrand, started.out.release());
  s.err = std::make_shared<PipeStream>(s.runStrand, started.err.release());
  Reader{weak, s.child, s.out, std::make_shared<std::array<char, kReadChunk>>(),
         [](ClaudeRun& r, unsigned child, std::string_view bytes) { r.onStdout(child, bytes); }}
      .start();
  Reader{weak, s.child, s.err, std::make_shared<std::array<char, kReadChunk>>(),
         [](ClaudeRun& r, unsigned child, std::string_view bytes) { r.onStderr(child, bytes); }}
      .start();
}

void ClaudeRun::failToStart(const std::string& description) {
  Log::warning("Claude Code was not started: " + description);
  finish("error", J::object({{"code", "claude_failed"},
                             {"message", Text::lastCharacters(Text::toValidUTF8(description),
                                                              kMessageCharacters)}}));
}

void ClaudeRun::onStdout(unsigned child, std::string_view bytes) {
  auto& s = *impl_;
  if (child != s.child) return;
  if (bytes.empty()) {
    s.outEOF = true;
    maybeClose();
    return;
  }
  // Only the bytes just received can hold a new line feed; the rest of buf was searched.
  std::size_t from = s.buf.size();
  s.buf.append(bytes);
  std::size_t begin = 0;
  for (auto nl = s.buf.find('\n', from); nl != std::string::npos; nl = s.buf.find('\n', begin)) {
    handle(std::string_view(s.buf).substr(begin, nl - begin));
    if (child != s.child) return;  // the spare was given up: the rest is not the run's
    begin = nl + 1;
  }
  s.buf.erase(0, begin);
}

void ClaudeRun::onStderr(unsigned child, std::string_view bytes) {
  auto& s = *impl_;
  if (child != s.child) return;
  if (bytes.empty()) {
    s.errEOF = true;
    maybeClose();
    return;
  }
  s.stderrTail.append(bytes);
  if (s.stderrTail.size() > kStderrKept) s.stderrTail.erase(0, s.stderrTail.size() - kStderrKept);
}

void ClaudeRun::onExited(unsigned child, ChildExit exit) {
  auto& s = *impl_;
  if (child != s.child) return;
  if (s.awaitingOptions && !s.finished) {
    giveUpSpare("it ended before it had the prompt", false);
    return;
  }
  s.exited = true;
  s.exit = exit;
  maybeClose();
}

void ClaudeRun::handle(std::string_view line) {
  auto& s = *impl_;
  if (s.awaitingOptions) {
    if (auto accepted = controlAnswer(line, kOptionsRequestId)) {
      if (*accepted) {
        handOver();
      } else {
        giveUpSpare("it refused the run's options", true);
      }
      return;
    }
  }
  auto step = s.reader.read(line);
  if (!step.reply.empty()) s.in->write(std::move(step.reply));
  if (step.catchUp) s.onEvent(step.catchUp->name, step.catchUp->data);
  auto& event = step.event;
  if (!event) return;
  s.refill.release();
  if (event->final) {
    impl_->sawResult = true;
    finish(event->name, event->data);
    return;
  }
  // Also after the run has finished: receivers accept events after onEnd.
  impl_->onEvent(event->name, event->data);
}

void ClaudeRun::maybeClose() {
  auto& s = *impl_;
  if (!s.outEOF || !s.errEOF || !s.exited) return;
  std::string rest = std::move(s.buf);
  s.buf.clear();
  if (!rest.empty()) handle(rest);  // a last line without a line feed
  if (s.finished) return;
  if (s.sawResult) {
    finish(std::nullopt, {});
    return;
  }
  const std::string stderrText = Text::toValidUTF8(s.stderrTail);
  std::string message(Text::trim(stderrText));
  const std::string ending = describe(s.exit, "Claude Code");
  if (s.exit.signaled) {
    // Whatever it said last, the signal is what ended it; the end of the text is what is kept.
    Log::warning(ending);
    message = message.empty() ? ending : message + "\n" + ending;
  } else if (message.empty()) {
    message = ending;
  }
  finish("error", J::object({{"code", "claude_failed"},
                             {"message", Text::lastCharacters(message, kMessageCharacters)}}));
}

void ClaudeRun::finish(const std::optional<std::string>& event, const std::string& data) {
  auto& s = *impl_;
  if (s.finished) return;
  s.finished = true;
  if (s.timeoutItem) s.timeoutItem->cancel();
  s.awaitingOptions = false;
  if (s.optionsTimer) s.optionsTimer->cancel();
  // A Claude Code that has answered waits for its input to end, as does a spare stopped
  // before it had the prompt.
  if (s.in) s.in->close();
  s.refill.release();
  s.systemFile.reset();  // however the run ended: a child still running read it or is stopped
  s.prompt = Prompt{};   // a run that never launched holds it until here
  if (event) s.onEvent(*event, data);
  s.slot.reset();
  s.onEnd();
}

void ClaudeRun::killProcess() {
  auto& s = *impl_;
  if (!s.process || !s.process->running()) return;
  s.process->signal(SIGTERM);
  // The follow-up holds the child, not the run: it happens even if the run is gone by then.
  auto timer = std::make_shared<asio::steady_timer>(
      s.runStrand, std::chrono::duration_cast<asio::steady_timer::duration>(s.limits.grace));
  timer->async_wait([timer, child = s.process](std::error_code ec) {
    if (!ec) child->signal(SIGKILL);
  });
}

}  // namespace vantorel
