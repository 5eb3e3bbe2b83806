#include "open/orv-tools/src/chunked_bytes.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace orv_tools {

namespace {

// The first chunk; each next one is twice as large, up to the largest: a short stream costs
// little, and a long one needs few chunks.
constexpr std::size_t kFirstChunk = 65536;
constexpr std::size_t kLargestChunk = std::size_t{2} << 20;

}  // namespace

ChunkedBytes::Chunk::Chunk(std::size_t size) : capacity(size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data = static_cast<char*>(p);
  // Large pages where the system has them, and every page present at once, not one fault per
  // page as the chunk fills: both are hints, and the chunk works without them.
  ::madvise(p, size, MADV_HUGEPAGE);
  ::madvise(p, size, MADV_POPULATE_WRITE);
}

ChunkedBytes::Chunk::Chunk(Chunk&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      capacity(std::exchange(other.capacity, 0)),
      begin(std::exchange(other.begin, 0)),
      end(std::exchange(other.end, 0)) {}

ChunkedBytes::Chunk& ChunkedBytes::Chunk::operator=(Chunk&& other) noexcept {
  std::swap(data, other.data);
  std::swap(capacity, other.capacity);
  std::swap(begin, other.begin);
  std::swap(end, other.end);
  return *this;
}

ChunkedBytes::Chunk::~Chunk() { release(); }

void ChunkedBytes::Chunk::release() {
  if (data) ::munmap(data, capacity);
  data = nullptr;
}

std::span<char> ChunkedBytes::room() {
  if (chunks_.empty() || chunks_.back().end == chunks_.back().capacity) {
    std::size_t next =
        chunks_.empty() ? kFirstChunk : std::min(chunks_.back().capacity * 2, kLargestChunk);
    chunks_.emplace_back(next);
  }
  Chunk& last = chunks_.back();
  return {last.data + last.end, last.capacity - last.end};
}

void ChunkedBytes::commit(std::size_t n) {
  chunks_.back().end += n;
  size_ += n;
}

void ChunkedBytes::append(std::string_view bytes) {
  while (!bytes.empty()) {
    auto free = room();
    std::size_t n = std::min(free.size(), bytes.size());
    std::memcpy(free.data(), bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
  }
}

std::string_view ChunkedBytes::front() const {
  if (size_ == 0) return {};
  const Chunk& c = chunks_[first_];
  return {c.data + c.begin, c.end - c.begin};
}

void ChunkedBytes::take(std::size_t n) {
  Chunk& c = chunks_[first_];
  c.begin += n;
  size_ -= n;
  if (size_ == 0) {
    // Everything taken: nothing is kept, not even the room left in the last chunk.
    chunks_.clear();
    first_ = 0;
  } else if (c.begin == c.end) {
    // Emptied, and full since it is not the last: released now, its record dropped with the
    // others once everything is taken.
    c.release();
    ++first_;
  }
}

}  // namespace orv_tools
