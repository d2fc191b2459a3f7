#include "base/large_pages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace base {
namespace {

size_t mapped_size(size_t bytes) { return (bytes + kLargePage - 1) & ~(kLargePage - 1); }

}  // namespace

uint8_t* map_large_block(size_t bytes) {
  if (bytes == 0) return nullptr;
  const size_t size = mapped_size(bytes);
  // One large page more than needed, so that the start can be aligned; the ends are given back.
  void* raw = mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = start + size + kLargePage;
  if (aligned > start) munmap(raw, aligned - start);
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  // Only a hint: without large pages the block is mapped in small ones all the same.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<uint8_t*>(aligned);
}

void commit_large_block(uint8_t* block, size_t bytes) {
  if (block == nullptr || bytes == 0) return;
  const size_t size = mapped_size(bytes);
#ifdef MADV_POPULATE_WRITE
  // One call for the whole block; an older system takes one write fault per page below.
  if (madvise(block, size, MADV_POPULATE_WRITE) == 0) return;
#endif
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  volatile uint8_t* pages = block;
  for (size_t offset = 0; offset < size; offset += page) pages[offset] = 0;
}

void unmap_large_block(uint8_t* block, size_t bytes) {
  if (block != nullptr) munmap(block, mapped_size(bytes));
}

}  // namespace base
