// Waiting for what another thread or process does: a condition checked
// every `interval` until it holds or `limit` has passed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Whether `done` held within `limit`.
inline bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}
