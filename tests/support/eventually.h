// The one way tests wait: a bounded poll of exactly the condition that is then asserted.
#pragma once

#include <chrono>
#include <thread>

// Calls `condition` every `step` until it holds or `limit` has passed; its last result. The
// limit is generous: it only bounds a failing test, a passing one goes on at once.
template <class Condition>
bool eventually(Condition condition,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(10),
                std::chrono::steady_clock::duration step = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(step);
  }
  return true;
}
