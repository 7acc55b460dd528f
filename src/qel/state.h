// The process-wide logging state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "qel/handler.h"

namespace qel::detail {

struct State {
  std::mutex mu;                     // guards current
  std::shared_ptr<Handler> current;  // none until InitLogging
  std::atomic<bool> debug{false};
  std::atomic<std::uint8_t> trace{0};
};

State& state();
std::shared_ptr<Handler> currentHandler();
// Installs the handler and returns the one it replaces.
std::shared_ptr<Handler> exchangeHandler(std::shared_ptr<Handler> handler);

}  // namespace qel::detail
