// dyn::Error: the failure value of the service and the exception it throws.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace dyn {

// Error is a failure with a message and the return addresses of the point where
// it was made. Copies share one identity (SameAs), so a raised error can be
// recognised unchanged where it is caught. A default-constructed Error is the
// empty error: "no error". It is also the exception type the service throws.
class Error : public std::exception {
 public:
  Error() = default;
  explicit Error(std::string message, std::vector<std::uintptr_t> stack = {});

  bool Empty() const { return data_ == nullptr; }
  explicit operator bool() const { return data_ != nullptr; }
  const std::string& Message() const;
  const std::vector<std::uintptr_t>& Stack() const;
  bool SameAs(const Error& other) const { return data_ == other.data_; }
  const char* what() const noexcept override;

 private:
  struct Data {
    std::string message;
    std::vector<std::uintptr_t> stack;
  };
  std::shared_ptr<const Data> data_;
};

// The failure of a system call: "what: <the text of err>".
inline Error SystemError(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err));
}

}  // namespace dyn
