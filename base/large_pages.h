// Memory for large picture buffers: each block mapped on its own, aligned to 2 MB and in pages
// of that size where the system has them. Writing a fresh picture then takes a few page
// faults instead of one per 4 KB page, which on a virtual machine costs 10 µs or more each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

inline constexpr size_t kLargePage = size_t{2} << 20;

// Zeroed memory of at least `bytes` (more than 0), aligned to kLargePage; null when it cannot
// be mapped.
uint8_t* map_large_block(size_t bytes);

// Backs every page of a block that map_large_block just returned (nothing written in it yet)
// with memory now, so that its first write takes no page fault; that write may come where a
// wait costs more than here.
void commit_large_block(uint8_t* block, size_t bytes);

// Gives back a block of `bytes` that map_large_block returned.
void unmap_large_block(uint8_t* block, size_t bytes);

}  // namespace base
