/*
 * Feeds parsed requests to the run loop and turns the end of input, a failed read or a bad line
 * into a cancellation of the run, so the loop has only the queue and the run to watch.
 */
#include "engine/request_reader.h"

#include <string>

#include "engine/line_reader.h"

namespace vesk::engine {

void readRequests(ByteReader& input, const Cancellation& run, Mailbox<ProfileRequest>& queue) {
  LineReader lines(input);
  std::string line;
  for (;;) {
    LineReader::Status status = lines.next(line);
    // Tested before the status, so that a read released by the cancellation is not taken for the
    // end or a failure of the input.
    if (run.cancelled()) return;
    switch (status) {
      case LineReader::Status::end:
        run.cancel();
        return;
      case LineReader::Status::tooLong:
      case LineReader::Status::readError:
        run.cancel(std::string(kInvalidRequestCause));
        return;
      case LineReader::Status::line:
        break;
    }
    auto request = parseRequest(line);
    if (!request) {
      run.cancel(std::string(kInvalidRequestCause));
      return;
    }
    queue.put(std::move(*request));
  }
}

}  // namespace vesk::engine
