/*
 * Runs a child process over two pipes with GLib's asynchronous calls. listen starts two
 * independent paths on one shared State, a read loop that cuts the output into lines and a wait
 * for the child, and finishIfDone joins them into one exit report. Writes form a chain through
 * lastWrite, which closeInput also waits on. Pending callbacks hold their own reference to the
 * State, so they stay valid after the EngineProcess is gone. Without listen, waitExit does not
 * complete.
 */
#include "features/android_auto/connection/engine_process.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <glib-unix.h>

#include <csignal>
#include <mutex>

#include "core/async/completer.h"
#include "features/android_auto/connection/vpn_errors.h"

namespace vesk {

namespace {

// How long the output is still read once the engine itself has ended: enough for its last
// lines, while something it left behind may hold the pipe open for ever.
constexpr guint kOutputDrainMs = 1000;

}  // namespace

// output and input are borrowed from process and live as long as it does, so the destructor
// releases the process and the two cancellables but not the streams.
struct EngineProcess::State {
  GSubprocess* process = nullptr;
  GInputStream* output = nullptr;
  GOutputStream* input = nullptr;
  GCancellable* writeCut = g_cancellable_new();
  GCancellable* readCut = g_cancellable_new();
  Handlers handlers;
  std::string pending;
  std::vector<char> chunk = std::vector<char>(65536);
  bool failed = false;
  bool outputDone = false;
  bool reaped = false;
  bool inputClosed = false;
  int status = 0;
  Signal exitHandled;
  // Completed when the last write begun so far has finished; writes run one after another.
  Signal lastWrite;

  State() { lastWrite.complete({}); }
  ~State() {
    g_object_unref(writeCut);
    g_object_unref(readCut);
    if (process) g_object_unref(process);
  }

  // The flag is set before the handler runs, so the handler is called at most once; pending is
  // cleared on later calls too.
  void fail() {
    pending.clear();
    if (failed) return;
    failed = true;
    if (handlers.outputFailed) handlers.outputFailed();
  }

  void takeLine(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (failed) return;
    if (line.size() > kMaxLineBytes || !g_utf8_validate(line.data(), line.size(), nullptr)) {
      fail();
      return;
    }
    if (handlers.line) handlers.line(std::move(line));
  }

  // Lines may span reads: "ab\ncd" followed by "ef\n" gives "ab" and then "cdef", with "cd" held
  // in pending between the two.
  void take(const char* data, size_t size) {
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
      if (data[i] != '\n') continue;
      pending.append(data + start, i - start);
      start = i + 1;
      takeLine(std::exchange(pending, {}));
    }
    if (failed) return;
    pending.append(data + start, size - start);
    // Checked without waiting for a line feed, or output that has none would grow pending without
    // limit.
    if (pending.size() > kMaxLineBytes) fail();
  }

  void endOutput(bool readFailed) {
    if (readFailed) fail();
    // A last line without its line feed still counts.
    if (!failed && !pending.empty()) takeLine(std::exchange(pending, {}));
    outputDone = true;
    finishIfDone();
  }

  void finishIfDone() {
    // The reader and the wait both end here, and whichever is last gets through. The handler runs
    // before the signal completes, so waitExit resumes after exited has done its work.
    if (!outputDone || !reaped || exitHandled.isCompleted()) return;
    if (handlers.exited) handlers.exited(status);
    exitHandled.complete({});
  }
};

namespace {

using StatePtr = std::shared_ptr<EngineProcess::State>;

void ignoreBrokenPipes() {
  // A write to an engine that has just ended must be a failed write, not the end of the app.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// An ignored signal stays ignored across exec, so the child needs the default put back.
void restoreBrokenPipes(gpointer) { std::signal(SIGPIPE, SIG_DFL); }

void readNext(StatePtr s) {
  // GLib passes one raw pointer, so a heap copy of the shared pointer keeps the State, and with it
  // the chunk being filled, alive until the callback.
  auto* keep = new StatePtr(s);
  g_input_stream_read_async(
      s->output, s->chunk.data(), s->chunk.size(), G_PRIORITY_DEFAULT, s->readCut,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        StatePtr s = std::move(*static_cast<StatePtr*>(p));
        delete static_cast<StatePtr*>(p);
        GError* error = nullptr;
        gssize n = g_input_stream_read_finish(G_INPUT_STREAM(src), res, &error);
        if (n > 0) {
          s->take(s->chunk.data(), static_cast<size_t>(n));
          readNext(s);
          return;
        }
        g_clear_error(&error);
        // Cut after the engine's end: the output ends there, with no failure of its own.
        s->endOutput(n < 0 && !g_cancellable_is_cancelled(s->readCut));
      },
      keep);
}

Task<bool> writeAll(StatePtr s, std::string bytes) {
  struct Ctx {
    Completer<bool> done;
    std::string bytes;
  };
  Completer<bool> done;
  // GLib does not copy the buffer, so ctx owns the bytes until the callback frees it.
  auto* ctx = new Ctx{done, std::move(bytes)};
  g_output_stream_write_all_async(
      s->input, ctx->bytes.data(), ctx->bytes.size(), G_PRIORITY_DEFAULT, s->writeCut,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* ctx = static_cast<Ctx*>(p);
        gboolean ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(src), res, nullptr, nullptr);
        auto c = ctx->done;
        delete ctx;
        c.complete(ok != FALSE);
      },
      ctx);
  co_return co_await done;
}

}  // namespace

std::shared_ptr<EngineProcess> EngineProcess::spawn(const std::vector<std::string>& argv) {
  ignoreBrokenPipes();
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_SILENCE));
  g_subprocess_launcher_set_child_setup(launcher, restoreBrokenPipes, nullptr, nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
  g_object_unref(launcher);
  if (!process) {
    std::string message = error ? error->message : "the engine could not be started";
    g_clear_error(&error);
    throw EngineStartFailure(message);
  }
  auto state = std::make_shared<State>();
  state->process = process;
  state->output = g_subprocess_get_stdout_pipe(process);
  state->input = g_subprocess_get_stdin_pipe(process);
  // Our ends only: a long line then waits for the engine through the loop instead of blocking
  // it inside write(), and a read never waits for more than what is there.
  g_unix_set_fd_nonblocking(g_unix_output_stream_get_fd(G_UNIX_OUTPUT_STREAM(state->input)), TRUE,
                            nullptr);
  g_unix_set_fd_nonblocking(g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(state->output)), TRUE,
                            nullptr);
  return std::shared_ptr<EngineProcess>(new EngineProcess(std::move(state)));
}

EngineProcess::~EngineProcess() = default;

void EngineProcess::listen(Handlers handlers) {
  StatePtr s = state_;
  s->handlers = std::move(handlers);
  readNext(s);
  auto* keep = new StatePtr(s);
  g_subprocess_wait_async(
      s->process, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        StatePtr s = std::move(*static_cast<StatePtr*>(p));
        delete static_cast<StatePtr*>(p);
        GSubprocess* proc = G_SUBPROCESS(src);
        g_subprocess_wait_finish(proc, res, nullptr);
        // An exit code passes through as it is; an end by SIGTERM, signal 15, becomes 128 + 15 =
        // 143.
        if (g_subprocess_get_if_exited(proc)) {
          s->status = g_subprocess_get_exit_status(proc);
        } else if (g_subprocess_get_if_signaled(proc)) {
          s->status = 128 + g_subprocess_get_term_sig(proc);
        } else {
          s->status = -1;
        }
        s->reaped = true;
        // The timer has its own reference; if the output ends before it fires, its cancel finds no
        // read to cut.
        if (!s->outputDone) {
          g_timeout_add_full(
              G_PRIORITY_DEFAULT, kOutputDrainMs,
              [](gpointer p) {
                g_cancellable_cancel((*static_cast<StatePtr*>(p))->readCut);
                return G_SOURCE_REMOVE;
              },
              new StatePtr(s), [](gpointer p) { delete static_cast<StatePtr*>(p); });
        }
        s->finishIfDone();
      },
      keep);
}

Task<void> EngineProcess::write(std::string bytes) {
  StatePtr s = state_;
  // Taking the old signal and leaving a new one happens before the first wait, so writes queue in
  // the order they begin.
  Signal before = s->lastWrite;
  Signal mine;
  s->lastWrite = mine;
  co_await before;
  bool ok = false;
  // Looked at after the wait, since closeInput may have run meanwhile.
  if (!s->inputClosed) {
    Task<bool> written = writeAll(s, std::move(bytes));
    ok = co_await std::move(written);
  }
  // Completed before the throw, or later writes and closeInput would wait for ever.
  mine.complete({});
  if (!ok) throw EngineStartFailure("the engine's input could not be written");
}

Task<void> EngineProcess::closeInput() {
  StatePtr s = state_;
  if (s->inputClosed) co_return;
  // The flag makes queued writes fail without touching the stream, and the cut ends the one in
  // flight, so the wait below finishes even if the engine has stopped reading.
  s->inputClosed = true;
  g_cancellable_cancel(s->writeCut);
  Signal last = s->lastWrite;
  co_await last;
  // Closing a pipe never blocks; a failure of the close changes nothing.
  g_output_stream_close(s->input, nullptr, nullptr);
}

Task<void> EngineProcess::waitExit() {
  Signal handled = state_->exitHandled;
  co_await handled;
}

bool EngineProcess::exited() const { return state_->exitHandled.isCompleted(); }

void EngineProcess::terminate() {
  // After the child has been reaped its process id may belong to another process.
  if (!state_->reaped) g_subprocess_send_signal(state_->process, SIGTERM);
}

int EngineProcess::pid() const {
  const char* id = g_subprocess_get_identifier(state_->process);
  return id ? std::atoi(id) : 0;
}

}  // namespace vesk
