#include <mutex>

#include "qel/detail.h"
#include "qel/handler.h"

namespace qel {

namespace {

class stderrHandler final : public Handler {
 public:
  void Emit(const LogItem& item) noexcept override {
    try {
      const auto text = detail::render(item);
      std::lock_guard lock(mu_);
      detail::writeStderr(text);
    } catch (...) {
    }
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Handler> StderrHandler() {
  // Never destroyed: threads may still log while the process exits.
  static const auto* handler = new std::shared_ptr<Handler>(std::make_shared<stderrHandler>());
  return *handler;
}

}  // namespace qel
