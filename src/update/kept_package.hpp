#pragma once
// Where a package's bytes live: while it arrives, a buffer whose memory follows the bytes written
// into it; once verified, until the install, an unnamed file of its own (in memory only until the
// file holds them, or where no file can be had).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>

#include "base/process.hpp"
#include "base/result.hpp"

namespace quorvine::app_update {

// Bytes in a private anonymous mapping: address space for the whole capacity is taken at once,
// memory only page by page as the bytes land. Throws std::bad_alloc when even the address space
// cannot be had.
class PackageBuffer {
 public:
  PackageBuffer() = default;
  explicit PackageBuffer(std::size_t capacity);
  static PackageBuffer copy_of(std::string_view bytes);
  ~PackageBuffer();
  PackageBuffer(PackageBuffer&& other) noexcept;
  PackageBuffer& operator=(PackageBuffer&& other) noexcept;
  PackageBuffer(const PackageBuffer&) = delete;
  PackageBuffer& operator=(const PackageBuffer&) = delete;

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }
  // False, and nothing written, when `bytes` do not fit in the capacity.
  bool append(std::string_view bytes);

 private:
  friend class KeptPackage;  // reads a file back straight into the buffer
  void release();

  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A verified package awaiting its install. Copies share the same bytes.
class KeptPackage {
 public:
  // Kept in memory.
  explicit KeptPackage(PackageBuffer bytes);
  // Kept in `file`, its first `size` bytes.
  KeptPackage(base::process::Fd file, std::uint64_t size);
  static KeptPackage in_memory(std::string_view bytes) {
    return KeptPackage(PackageBuffer::copy_of(bytes));
  }

  std::uint64_t size() const { return size_; }
  bool in_file() const { return file_ != nullptr; }
  // A copy of this very package.
  bool same_as(const KeptPackage& other) const {
    return file_ == other.file_ && memory_ == other.memory_;
  }
  // The bytes kept in memory, written to a file with no name in `folder`; none when they are in
  // a file already, when `stop` is asked for, or when the file cannot take them.
  std::optional<KeptPackage> moved_to_file(const std::filesystem::path& folder,
                                           std::stop_token stop) const;
  // The bytes: read back from the file into memory of their own, which nothing else can change,
  // or those kept in memory. A file that no longer holds `size` bytes is an error.
  base::Result<std::shared_ptr<const PackageBuffer>, std::error_code> bytes() const;

 private:
  std::shared_ptr<const base::process::Fd> file_;
  std::shared_ptr<const PackageBuffer> memory_;
  std::uint64_t size_ = 0;
};

// A file with no name in `folder`, for its owner alone to read and write; closing it removes it.
base::Result<base::process::Fd, std::error_code> unnamed_file_in(
    const std::filesystem::path& folder);

}  // namespace quorvine::app_update
