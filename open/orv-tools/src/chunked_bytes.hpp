// A byte stream of unknown length held in memory in chunks that are filled in place and never
// moved or copied to grow: holding N bytes costs N plus at most one chunk, where a doubling
// buffer costs up to twice N and copies everything at each step. Bytes are taken from the
// front, and each chunk is given back to the system as soon as its last byte has been taken.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace orv_tools {

class ChunkedBytes {
 public:
  ChunkedBytes() = default;
  ChunkedBytes(ChunkedBytes&&) noexcept = default;
  ChunkedBytes& operator=(ChunkedBytes&&) noexcept = default;

  // Free room at the end, at least one byte: the rest of the last chunk, or a new chunk.
  std::span<char> room();
  // Marks the first `n` bytes of the last `room()` as filled.
  void commit(std::size_t n);
  void append(std::string_view bytes);

  // The bytes not yet taken, contiguous up to the end of the first chunk.
  std::string_view front() const;
  // Takes `n` bytes of `front()`; a chunk emptied this way is released.
  void take(std::size_t n);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  // Memory mapped for one chunk on its own, so that releasing it returns it to the system at
  // once, whatever the allocator would keep.
  class Chunk {
   public:
    explicit Chunk(std::size_t capacity);
    Chunk(Chunk&& other) noexcept;
    Chunk& operator=(Chunk&& other) noexcept;
    ~Chunk();
    void release();

    char* data = nullptr;
    std::size_t capacity = 0;
    std::size_t begin = 0;  // first byte not yet taken
    std::size_t end = 0;    // one past the last filled byte
  };

  std::vector<Chunk> chunks_;
  std::size_t first_ = 0;  // index of the first chunk still held
  std::size_t size_ = 0;
};

}  // namespace orv_tools
