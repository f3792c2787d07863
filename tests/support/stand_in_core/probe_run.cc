// The probe run: one request line in, one answer list out. The answer is scripted from the
// environment (the app starts this run with its own environment, which tests control).

#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "io.h"
#include "runs.h"

namespace vesk::standin {

int RunProbe() {
  if (std::string pidFile = Env("VESK_STANDIN_PROBE_PID"); !pidFile.empty()) {
    WriteFile(pidFile, std::to_string(getpid()) + "\n");
  }
  // A core that never reads its request: the caller's write may block until it gives up.
  for (const auto& item : Split(Env("VESK_STANDIN_PROBE"), ',')) {
    if (item == "no-read") {
      for (;;) pause();
    }
  }
  std::string line;
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') line.push_back(c);
  if (std::string record = Env("VESK_STANDIN_PROBE_RECORD"); !record.empty()) {
    WriteFile(record, line + "\n");
  }

  bool hang = false;
  int exit_code = 0;
  int64_t delay_ms = 0;
  for (const auto& item : Split(Env("VESK_STANDIN_PROBE"), ',')) {
    if (item == "hang") {
      hang = true;
    } else if (item == "no-read") {
    } else if (item.rfind("exit=", 0) == 0) {
      exit_code = static_cast<int>(ParseInt(std::string_view(item).substr(5)).value_or(1));
    } else if (item.rfind("delay-ms=", 0) == 0) {
      delay_ms = ParseInt(std::string_view(item).substr(9)).value_or(0);
    } else {
      WriteLine(2, "standin: unknown probe switch: " + item);
    }
  }
  if (delay_ms > 0) usleep(static_cast<useconds_t>(delay_ms * 1000));
  if (hang) {
    // The caller kills us when its time limit passes.
    for (;;) pause();
  }

  std::string answer;
  if (std::string path = Env("VESK_STANDIN_PROBE_ANSWER"); !path.empty()) {
    auto text = ReadFile(path);
    if (!text) {
      WriteLine(2, "standin: cannot read the probe answer " + path);
      return 1;
    }
    answer = *text;
  } else {
    // Without a scripted answer every requested tag passes a full transfer.
    auto request = nlohmann::ordered_json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      WriteLine(2, "standin: invalid probe request");
      return 1;
    }
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    if (auto tags = request.find("tags"); tags != request.end() && tags->is_array()) {
      for (const auto& tag : *tags) {
        if (!tag.is_string()) continue;
        rows.push_back(
            {{"tag", tag}, {"ok", true}, {"bytes", 32768}, {"ms", 120}, {"country", "NL"}});
      }
    }
    answer = rows.dump() + "\n";
  }
  WriteAll(1, answer);
  return exit_code;
}

}  // namespace vesk::standin
