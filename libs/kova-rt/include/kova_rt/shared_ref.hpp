// A shared handle that always holds its object.
//
// A composition root hands its services to consumers that keep them past the
// root's own reach (sessions, admitted clients, detached tasks); those take a
// `SharedRef`, so a required service can be neither left out of an aggregate
// (there is no default) nor null. A moved-from handle still holds its object:
// moving copies.
#pragma once

#include <concepts>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

namespace kova_rt {

template <class T>
class SharedRef {
 public:
  template <class... Args>
  [[nodiscard]] static SharedRef make(Args&&... args) {
    return SharedRef(std::make_shared<T>(std::forward<Args>(args)...));
  }
  // For a factory's result, which is never null; a null one is a fault of
  // the caller's and ends the process.
  [[nodiscard]] static SharedRef of(std::shared_ptr<T> held) {
    if (!held) {
      std::fputs("kova_rt::SharedRef: a required service is null\n", stderr);
      std::terminate();
    }
    return SharedRef(std::move(held));
  }

  SharedRef(const SharedRef&) = default;
  SharedRef& operator=(const SharedRef&) = default;
  template <class U>
    requires std::convertible_to<U*, T*>
  SharedRef(const SharedRef<U>& other) : held_(other.shared()) {}  // NOLINT: widening, as shared_ptr does

  [[nodiscard]] T& operator*() const { return *held_; }
  [[nodiscard]] T* operator->() const { return held_.get(); }
  // For the interfaces that take a shared handle.
  [[nodiscard]] const std::shared_ptr<T>& shared() const { return held_; }
  template <class U>
    requires std::convertible_to<T*, U*>
  operator std::shared_ptr<U>() const {  // NOLINT: a SharedRef is a shared handle
    return held_;
  }

 private:
  explicit SharedRef(std::shared_ptr<T> held) : held_(std::move(held)) {}

  std::shared_ptr<T> held_;
};

}  // namespace kova_rt
