// What tests read of other processes in /proc: a process's state, parent and process group.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace vesk::testing {

struct ProcessStat {
  char state = 0;  // 'Z' for a zombie
  pid_t parent = 0;
  pid_t group = 0;
};

// The process's line in /proc/<pid>/stat; none when it is gone or the line does not read.
std::optional<ProcessStat> processStat(pid_t pid);

// Every process that /proc lists at this moment.
std::vector<pid_t> processIds();

}  // namespace vesk::testing
