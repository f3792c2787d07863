/*
 * Runs a child program through GSubprocess and gathers its exit, output and input into one
 * ChildResult. Separate callbacks set exited, outputDone and inputDone in whatever order events
 * arrive; the run settles once all three hold, or at once through stop(). Each pending GIO
 * operation owns a heap-allocated shared pointer to the state, so the state can outlive the
 * ChildProcess object. No lock guards it: construction, destruction and the callbacks belong on
 * the same main loop thread.
 */
#include "core/platform/child_process.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <glib-unix.h>

#include <csignal>
#include <mutex>

#include "core/async/completer.h"
#include "core/diag/log.h"

namespace vesk {

struct ChildProcess::State : std::enable_shared_from_this<ChildProcess::State> {
  GSubprocess* process = nullptr;
  GCancellable* cancellable = nullptr;
  Scheduler* scheduler = nullptr;
  TimerId limitTimer = 0;
  ChildOptions options;

  // The asynchronous write reads straight from this buffer without a copy, so it must not change
  // until the write has finished.
  std::string input;
  std::string output;
  bool exited = false;
  int exitCode = -1;
  bool outputDone = false;
  bool outputFailed = false;
  // True from the start, so a run without input has nothing to wait for; startWrite() clears it.
  bool inputDone = true;
  bool inputFailed = false;
  Completer<ChildResult> done;

  ~State() {
    if (cancellable) g_object_unref(cancellable);
    if (process) g_object_unref(process);
  }

  // The first call decides the result and later ones do nothing. Output is handed over only when
  // it was read to its end, and, with utf8 set, only when it is valid; a child that printed
  // nothing gives an empty text, not a missing one.
  void settle(bool timedOut) {
    if (done.isCompleted()) return;
    if (limitTimer) scheduler->cancel(limitTimer);
    limitTimer = 0;
    ChildResult result;
    result.timedOut = timedOut;
    result.exitCode = timedOut ? -1 : exitCode;
    result.inputFailed = inputFailed;
    if (options.readOutput && !outputFailed && outputDone &&
        (!options.utf8 ||
         g_utf8_validate(output.data(), static_cast<gssize>(output.size()), nullptr))) {
      result.output = output;
    }
    done.complete(std::move(result));
  }

  void maybeSettle() {
    if (exited && outputDone && inputDone) settle(false);
  }

  // Ends the child and every pending read and write; the run settles at once.
  void stop(bool timedOut) {
    if (done.isCompleted()) return;
    if (!exited) g_subprocess_force_exit(process);
    // Also replaces a real code: a child that exited with 3 while its output was still open
    // reports -1 once stopped.
    exitCode = -1;
    g_cancellable_cancel(cancellable);
    settle(timedOut);
  }

  void readMore();
  void startWrite();
};

namespace {

// Holds the state alive across one GIO callback.
using Keep = std::shared_ptr<ChildProcess::State>;

// Runs in the child between fork and exec, where only async-signal-safe calls are allowed. An
// ignored signal would stay ignored across exec.
void resetChildSignals(gpointer) {
  // The app ignores SIGPIPE (below); a child must start with the default again.
  signal(SIGPIPE, SIG_DFL);
}

void ignoreBrokenPipes() {
  // A child that closes its input early must end that write with an error, not end the app.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// Reads one chunk of up to 16 KiB and starts the next from the callback, as a stream allows only
// one pending operation. The chain ends at end of file, on an error, past the cap or once the run
// has settled.
void ChildProcess::State::readMore() {
  GInputStream* out = g_subprocess_get_stdout_pipe(process);
  g_input_stream_read_bytes_async(
      out, 16 * 1024, G_PRIORITY_DEFAULT, cancellable,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        // GIO calls back once per operation, cancelled ones included, so the holder is freed here,
        // and `self` keeps the state until the callback returns.
        Keep self = std::move(*static_cast<Keep*>(p));
        delete static_cast<Keep*>(p);
        GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, nullptr);
        if (self->done.isCompleted()) {
          if (bytes) g_bytes_unref(bytes);
          return;
        }
        if (!bytes) {
          self->outputFailed = true;
          self->outputDone = true;
          self->maybeSettle();
          return;
        }
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (size == 0) {
          g_bytes_unref(bytes);
          self->outputDone = true;
          self->maybeSettle();
          return;
        }
        self->output.append(data, size);
        g_bytes_unref(bytes);
        // Checked after appending: output of exactly the cap passes, while with a cap of 20000 a
        // second full chunk makes 32768 and fails.
        if (self->output.size() > self->options.outputCap) {
          // Nothing more is read, so the child could block on a full pipe: end it.
          self->outputFailed = true;
          self->outputDone = true;
          self->output.clear();
          if (!self->exited) g_subprocess_force_exit(self->process);
          self->maybeSettle();
          return;
        }
        self->readMore();
      },
      new Keep(shared_from_this()));
}

void ChildProcess::State::startWrite() {
  inputDone = false;
  GOutputStream* in = g_subprocess_get_stdin_pipe(process);
  g_output_stream_write_all_async(
      in, input.data(), input.size(), G_PRIORITY_DEFAULT, cancellable,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        Keep self = std::move(*static_cast<Keep*>(p));
        delete static_cast<Keep*>(p);
        gboolean ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(src), res, nullptr, nullptr);
        // Only recorded: a child may stop reading early and still exit normally, so the close and
        // the wait go on.
        if (!ok) self->inputFailed = true;
        // Closing is what tells the child its input is complete.
        g_output_stream_close_async(
            G_OUTPUT_STREAM(src), G_PRIORITY_DEFAULT, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer p) {
              Keep self = std::move(*static_cast<Keep*>(p));
              delete static_cast<Keep*>(p);
              if (!g_output_stream_close_finish(G_OUTPUT_STREAM(src), res, nullptr)) {
                self->inputFailed = true;
              }
              // Set even when the close failed, or the run would never settle.
              self->inputDone = true;
              self->maybeSettle();
            },
            new Keep(std::move(self)));
      },
      new Keep(shared_from_this()));
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildOptions options,
                           Scheduler& scheduler)
    : state_(std::make_shared<State>()) {
  if (argv.empty()) throw ChildStartError("No program to start");
  ignoreBrokenPipes();
  state_->scheduler = &scheduler;
  state_->options = std::move(options);
  const bool withInput = state_->options.input.has_value();
  if (withInput) state_->input = std::move(*state_->options.input);

  auto flags = static_cast<GSubprocessFlags>(
      (state_->options.readOutput ? G_SUBPROCESS_FLAGS_STDOUT_PIPE
                                  : G_SUBPROCESS_FLAGS_STDOUT_SILENCE) |
      G_SUBPROCESS_FLAGS_STDERR_SILENCE |
      (withInput ? G_SUBPROCESS_FLAGS_STDIN_PIPE : G_SUBPROCESS_FLAGS_NONE));
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
  g_subprocess_launcher_set_child_setup(launcher, resetChildSignals, nullptr, nullptr);
  // These pointers borrow the strings of `argv`, and the array must end in a null pointer.
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  state_->process = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
  g_object_unref(launcher);
  if (!state_->process) {
    std::string message = error ? error->message : "The program could not be started";
    g_clear_error(&error);
    throw ChildStartError(message);
  }
  state_->cancellable = g_cancellable_new();
  // The pipes come blocking: a write to a child that does not read would stop the whole main
  // loop (and with it the time limit) inside write().
  if (withInput) {
    GOutputStream* in = g_subprocess_get_stdin_pipe(state_->process);
    g_unix_set_fd_nonblocking(g_unix_output_stream_get_fd(G_UNIX_OUTPUT_STREAM(in)), TRUE, nullptr);
  }
  if (state_->options.readOutput) {
    GInputStream* out = g_subprocess_get_stdout_pipe(state_->process);
    g_unix_set_fd_nonblocking(g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(out)), TRUE, nullptr);
  }

  if (state_->options.limitMs > 0) {
    // Weak, so a pending time limit does not keep a finished run's state alive.
    std::weak_ptr<State> weak = state_;
    state_->limitTimer = scheduler.after(state_->options.limitMs, [weak] {
      if (auto self = weak.lock()) {
        // The timer has fired, so its id is cleared before settle() could cancel it.
        self->limitTimer = 0;
        self->stop(true);
      }
    });
  }

  // Waits without the cancellable, so the exit is still noted after stop(). A child ended by a
  // signal has no exit status and counts as -1.
  g_subprocess_wait_async(
      state_->process, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        Keep self = std::move(*static_cast<Keep*>(p));
        delete static_cast<Keep*>(p);
        g_subprocess_wait_finish(G_SUBPROCESS(src), res, nullptr);
        self->exited = true;
        if (!self->done.isCompleted()) {
          GSubprocess* proc = G_SUBPROCESS(src);
          self->exitCode =
              g_subprocess_get_if_exited(proc) ? g_subprocess_get_exit_status(proc) : -1;
        }
        self->maybeSettle();
      },
      new Keep(state_));

  if (state_->options.readOutput) {
    state_->readMore();
  } else {
    state_->outputDone = true;
  }
  if (withInput) state_->startWrite();
}

// Whoever still awaits finish() gets a result with exit code -1 and timedOut false.
ChildProcess::~ChildProcess() {
  if (!state_->exited) g_subprocess_force_exit(state_->process);
  state_->stop(false);
}

Task<ChildResult> ChildProcess::finish() {
  // The copy lives in the coroutine frame, so the wait itself does not go through this object.
  auto done = state_->done;
  co_return co_await done;
}

void ChildProcess::kill() { state_->stop(false); }

// Waits without a time limit. A result of -1 means either that the program did not start or that a
// signal ended it. The frame owns the child, so destroying the unfinished task ends the child too.
Task<int> runToExit(std::vector<std::string> argv) {
  std::unique_ptr<ChildProcess> child;
  try {
    child = std::make_unique<ChildProcess>(argv, ChildOptions{.limitMs = 0, .readOutput = false});
  } catch (const ChildStartError&) {
    diag::caught("starting " + (argv.empty() ? std::string("a program") : argv[0]));
    co_return -1;
  }
  ChildResult result = co_await child->finish();
  co_return result.exitCode;
}

// True means only that the program was started; its exit is not reported. The default flags do not
// search PATH, so argv[0] must be a path.
bool startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD the child is started through an intermediate process
  // that exits at once, so it belongs to the system, not to the app.
  gboolean ok = g_spawn_async(nullptr, const_cast<char**>(args.data()), nullptr, G_SPAWN_DEFAULT,
                              nullptr, nullptr, nullptr, &error);
  if (!ok) {
    g_warning("could not start %s: %s", argv[0].c_str(), error ? error->message : "?");
    g_clear_error(&error);
  }
  return ok;
}

}  // namespace vesk
