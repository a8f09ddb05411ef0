// DefaultInitAllocator: an allocator whose value-less construction leaves
// trivial elements uninitialised.
//
// `std::vector<char>::resize` zero-fills every new byte. For a buffer that is
// about to be overwritten completely (formatted records, decoded rows) that
// fill is a wasted pass over fresh memory; a vector with this allocator
// leaves the new bytes as the heap gave them. Construction with arguments
// (insert, assign, push_back) is unchanged. Readers must only read bytes that
// were written.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace infra {

template <typename T, typename Base = std::allocator<T>>
class DefaultInitAllocator : public Base {
  using Traits = std::allocator_traits<Base>;

 public:
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U, typename Traits::template rebind_alloc<U>>;
  };

  using Base::Base;
  DefaultInitAllocator() = default;
  template <typename U, typename B>
  DefaultInitAllocator(const DefaultInitAllocator<U, B>& other) noexcept : Base(other) {}

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    Traits::construct(static_cast<Base&>(*this), p, std::forward<Args>(args)...);
  }
};

}  // namespace infra
