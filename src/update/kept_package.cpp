#include "update/kept_package.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace quorvine::app_update {

namespace {

// Large pages where the system offers them: one fault then maps 2 MiB instead of 4 KiB, and the
// memory still follows the bytes, by at most one large page.
constexpr std::size_t kLargePage = std::size_t{2} << 20;

std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

PackageBuffer::PackageBuffer(std::size_t capacity) {
  if (capacity == 0) {
    return;
  }
  // Room to start at a large-page boundary; the pages of a private anonymous mapping that are
  // never written take no memory.
  const std::size_t length = capacity + kLargePage;
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) {
    throw std::bad_alloc();
  }
  mapping_ = mapping;
  mapped_ = length;
  const auto start = reinterpret_cast<std::uintptr_t>(mapping);
  data_ = reinterpret_cast<char*>((start + kLargePage - 1) & ~(kLargePage - 1));
  capacity_ = capacity;
#ifdef MADV_HUGEPAGE
  (void)::madvise(data_, (capacity + kLargePage - 1) & ~(kLargePage - 1), MADV_HUGEPAGE);
#endif
}

PackageBuffer PackageBuffer::copy_of(std::string_view bytes) {
  PackageBuffer buffer(bytes.size());
  buffer.append(bytes);
  return buffer;
}

PackageBuffer::~PackageBuffer() {
  release();
}

PackageBuffer::PackageBuffer(PackageBuffer&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PackageBuffer& PackageBuffer::operator=(PackageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void PackageBuffer::release() {
  if (mapping_ != nullptr) {
    ::munmap(mapping_, mapped_);
  }
  mapping_ = nullptr;
  mapped_ = 0;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool PackageBuffer::append(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_) {
    return false;
  }
  if (!bytes.empty()) {
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  return true;
}

KeptPackage::KeptPackage(PackageBuffer bytes)
    : memory_(std::make_shared<const PackageBuffer>(std::move(bytes))), size_(memory_->size()) {}

KeptPackage::KeptPackage(base::process::Fd file, std::uint64_t size)
    : file_(std::make_shared<const base::process::Fd>(std::move(file))), size_(size) {}

base::Result<std::shared_ptr<const PackageBuffer>, std::error_code> KeptPackage::bytes() const {
  if (memory_) {
    return memory_;
  }
  PackageBuffer buffer(static_cast<std::size_t>(size_));
  while (buffer.size_ < buffer.capacity_) {
    const ssize_t got = ::pread(file_->get(), buffer.data_ + buffer.size_,
                                buffer.capacity_ - buffer.size_, static_cast<off_t>(buffer.size_));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return base::fail(last_error());
    }
    if (got == 0) {
      return base::fail(std::make_error_code(std::errc::io_error));  // the file was cut short
    }
    buffer.size_ += static_cast<std::size_t>(got);
  }
  return std::make_shared<const PackageBuffer>(std::move(buffer));
}

std::optional<KeptPackage> KeptPackage::moved_to_file(const std::filesystem::path& folder,
                                                      std::stop_token stop) const {
  if (!memory_) {
    return std::nullopt;
  }
  auto file = unnamed_file_in(folder);
  if (!file.ok()) {
    return std::nullopt;
  }
  // In steps, so that a stop (the application closing) is seen soon.
  constexpr std::size_t kStep = std::size_t{4} << 20;
  std::string_view rest = memory_->view();
  while (!rest.empty()) {
    if (stop.stop_requested()) {
      return std::nullopt;
    }
    const ssize_t wrote = ::write(file->get(), rest.data(), std::min(kStep, rest.size()));
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return std::nullopt;  // a full disk: the package stays in memory
    }
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return KeptPackage(std::move(*file), size_);
}

base::Result<base::process::Fd, std::error_code> unnamed_file_in(
    const std::filesystem::path& folder) {
  // O_EXCL: the file can never be given a name afterwards either.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a fresh name, removed at once.
    std::string name = (folder / ".quorvine-package-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0 && ::unlink(name.c_str()) != 0) {
      const std::error_code error = last_error();
      ::close(fd);
      return base::fail(error);
    }
  }
  if (fd < 0) {
    return base::fail(last_error());
  }
  base::process::Fd file(fd);
  if (::fchmod(fd, 0600) != 0) {
    return base::fail(last_error());
  }
  return file;
}

}  // namespace quorvine::app_update
