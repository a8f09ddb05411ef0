/*
 * Forwards each VfioKernel call unchanged to the matching POSIX call and returns its result,
 * leaving errno as the system set it. SystemVfioKernel allocates one instance on first use and
 * never frees it, so the reference stays valid until the process exits.
 */
#include "veva/dma/vfio/vfio_kernel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>

namespace veva {

int VfioKernel::Open(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }

void VfioKernel::Close(int fd) { ::close(fd); }

bool VfioKernel::ReadLink(const std::string& path, std::string& target) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0) return false;
  // readlink does not add a terminating null, so exactly n bytes are copied.
  target.assign(buffer, static_cast<size_t>(n));
  return true;
}

int VfioKernel::Ioctl(int fd, unsigned long request, uintptr_t arg) { return ::ioctl(fd, request, arg); }

ssize_t VfioKernel::ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
  return ::pread(fd, buffer, size, static_cast<off_t>(offset));
}

ssize_t VfioKernel::WriteAt(int fd, const void* buffer, size_t size, uint64_t offset) {
  return ::pwrite(fd, buffer, size, static_cast<off_t>(offset));
}

VfioKernel& SystemVfioKernel() {
  static VfioKernel* const kernel = new VfioKernel();
  return *kernel;
}

}  // namespace veva
