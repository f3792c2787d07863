// Runs a task whose fakes all answer at once, so it has finished by the time launch returns.
#pragma once

#include <gtest/gtest.h>

#include <type_traits>

#include "core/async/completer.h"

namespace vesk::test {

// The task's value, or its failure thrown again; a task left unfinished fails the test.
template <class T>
T settled(Task<T> task) {
  auto done = launch(std::move(task));
  EXPECT_TRUE(done.isCompleted());
  if constexpr (std::is_void_v<T>) {
    done.peek();
  } else {
    return *done.peek();
  }
}

}  // namespace vesk::test
