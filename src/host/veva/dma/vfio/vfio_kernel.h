// The VFIO driver's few calls into the kernel, behind one small interface:
// opening the container, group and device files, reading a device's
// iommu_group link, the VFIO ioctls and positioned transfers on a device
// descriptor (its PCI configuration region).
//
// The default forwards each call to the system unchanged (errno as the
// system leaves it). Tests hand a VfioDriver their own implementation that
// plays a container, groups and devices in memory. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace veva {

class VfioKernel {
 public:
  virtual ~VfioKernel() = default;
  // open(path, O_RDWR | O_CLOEXEC): a descriptor, or -1 with errno.
  [[nodiscard]] virtual int Open(const std::string& path);
  virtual void Close(int fd);
  // The target of a symbolic link; false when nothing can be read.
  [[nodiscard]] virtual bool ReadLink(const std::string& path, std::string& target);
  // ioctl(fd, request, arg): the system's result, -1 with errno on failure.
  // `arg` is a pointer to the request's record or, for the requests that take
  // a number, the number itself.
  [[nodiscard]] virtual int Ioctl(int fd, unsigned long request, uintptr_t arg);
  [[nodiscard]] virtual ssize_t ReadAt(int fd, void* buffer, size_t size, uint64_t offset);
  [[nodiscard]] virtual ssize_t WriteAt(int fd, const void* buffer, size_t size, uint64_t offset);
};

// The process's forwarding implementation.
VfioKernel& SystemVfioKernel();

}  // namespace veva
