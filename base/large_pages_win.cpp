#include "base/large_pages.h"

#include <windows.h>

#include <cstdint>

namespace base {
namespace {

size_t mapped_size(size_t bytes) { return (bytes + kLargePage - 1) & ~(kLargePage - 1); }

}  // namespace

uint8_t* map_large_block(size_t bytes) {
  if (bytes == 0) return nullptr;
  const size_t size = mapped_size(bytes);
  // Windows places blocks at 64 KB boundaries: a reservation one large page larger shows an
  // aligned start inside it, which is then taken alone. Another thread may take that range in
  // between, so a few tries are made. Large pages proper need a privilege that a user's program
  // does not hold; the block is in small pages.
  for (int attempt = 0; attempt < 8; ++attempt) {
    void* probe = ::VirtualAlloc(nullptr, size + kLargePage, MEM_RESERVE, PAGE_NOACCESS);
    if (probe == nullptr) return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(probe);
    const uintptr_t aligned = (start + kLargePage - 1) & ~(kLargePage - 1);
    ::VirtualFree(probe, 0, MEM_RELEASE);
    void* block = ::VirtualAlloc(reinterpret_cast<void*>(aligned), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block != nullptr) return static_cast<uint8_t*>(block);
  }
  return nullptr;
}

void commit_large_block(uint8_t* block, size_t bytes) {
  if (block == nullptr || bytes == 0) return;
  const size_t size = mapped_size(bytes);
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  const size_t page = info.dwPageSize;
  volatile uint8_t* pages = block;
  for (size_t offset = 0; offset < size; offset += page) pages[offset] = 0;
}

void unmap_large_block(uint8_t* block, size_t) {
  if (block != nullptr) ::VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace base
