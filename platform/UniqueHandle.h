#pragma once
// The one owner of a handle the platform hands out (a file, a library, a
// kernel object, an ODBC handle): it moves, never copies, and closes what it
// holds when it goes or is reset. The traits say what a handle is, which
// value means none and how one is closed:
//
//   struct TTraits {
//     using TValue = ...;                     // cheap to move
//     static TValue None() noexcept;
//     static void Close(const TValue& value) noexcept;
//   };
//
// Not shared between threads without the caller's own lock.
#include <utility>

namespace plat {

template <class Traits>
class TUniqueHandle {
 public:
  using TValue = typename Traits::TValue;

  TUniqueHandle() noexcept = default;
  explicit TUniqueHandle(TValue value) noexcept : FValue(std::move(value)) {}
  ~TUniqueHandle() { Reset(); }
  TUniqueHandle(TUniqueHandle&& other) noexcept : FValue(other.Release()) {}
  TUniqueHandle& operator=(TUniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  TUniqueHandle(const TUniqueHandle&) = delete;
  TUniqueHandle& operator=(const TUniqueHandle&) = delete;

  const TValue& Get() const noexcept { return FValue; }
  bool Valid() const noexcept { return !(FValue == Traits::None()); }
  explicit operator bool() const noexcept { return Valid(); }
  // Gives the handle up without closing it.
  TValue Release() noexcept {
    TValue value = std::move(FValue);
    FValue = Traits::None();
    return value;
  }
  // Closes the handle held, if any, and holds value instead.
  void Reset(TValue value = Traits::None()) noexcept {
    if (Valid()) Traits::Close(FValue);
    FValue = std::move(value);
  }

 private:
  TValue FValue = Traits::None();
};

}  // namespace plat
