// Array: a heap array of fixed length that knows its length; the part
// buffers of a transfer manager's pool are Array<unsigned char>.
//
// Ownership: the array owns its bytes; it is neither copied nor moved, so
// the address of a lent buffer stays valid while it is lent. The contents are
// not initialised.
#pragma once

#include <cstddef>
#include <memory>

namespace Aws {
namespace Utils {

template <typename T>
class Array {
 public:
  explicit Array(size_t length) : m_length(length), m_data(new T[length]) {}
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  [[nodiscard]] size_t GetLength() const { return m_length; }
  [[nodiscard]] T* GetUnderlyingData() const { return m_data.get(); }

 private:
  size_t m_length;
  std::unique_ptr<T[]> m_data;
};

}  // namespace Utils
}  // namespace Aws
