// The pool: each block carries a checked header and a trailing canary, the
// core keeps every live block, and a free of anything else is a violation.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sanitizer/asan_interface.h>

#include "host/dxe/dxe_core_state.h"

namespace quna {

namespace {

constexpr UINT64 kPoolMagic = 0x4C4F4F5045585851ULL;  // "QXEPOOL"
constexpr UINT64 kCanary = 0xC0FFEE5AFEC0FFEEULL;
constexpr size_t kHeader = 32;  // keeps the user pointer 16-byte aligned
// Larger than any simulated pool could hold: refused as memory it has not.
constexpr size_t kMaxBlock = size_t(1) << 32;
// How many freed pointers are remembered, to tell a double free from a
// foreign pointer; the oldest are forgotten past this.
constexpr size_t kFreedRemembered = 1000000;

struct BlockHeader {
  UINT64 magic;
  UINT64 size;
  UINT64 serial;
  UINT64 not_magic;  // ~magic: a second word that an overrun from below would also hit
};
static_assert(sizeof(BlockHeader) == kHeader, "pool header");

}  // namespace

VOID *DxeCoreState::Allocate(size_t size, const char *origin, bool injectable) {
  // Host code's blocks are not part of the count that injected failures use.
  if (injectable) {
    ++allocations;
    if (fail_all || (fail_at && allocations == fail_at)) {
      if (fail_at == allocations) fail_at = 0;
      return nullptr;
    }
  }
  ++pool_serial;
  if (size > kMaxBlock) return nullptr;
  UINT8 *raw = static_cast<UINT8 *>(malloc(kHeader + size + sizeof(UINT64)));
  if (!raw) return nullptr;
  BlockHeader h = {kPoolMagic, size, pool_serial, ~kPoolMagic};
  memcpy(raw, &h, sizeof h);
  memcpy(raw + kHeader + size, &kCanary, sizeof kCanary);
  VOID *user = raw + kHeader;
  // Fresh memory is not zero in a real pool either: fill it with a pattern so
  // that code relying on zeroed pool shows.
  memset(user, 0xAF, size);
  // The header and the canary are no one's to read: under AddressSanitizer a
  // read just past the block (or before it) is reported where it happens,
  // not only a write, at the free.
  ASAN_POISON_MEMORY_REGION(raw, kHeader);
  ASAN_POISON_MEMORY_REGION(raw + kHeader + size, sizeof kCanary);
  pool[user] = {size, pool_serial, origin ? origin : "?"};
  freed.erase(user);
  pool_bytes += size;
  if (pool_bytes > peak_bytes) peak_bytes = pool_bytes;
  return user;
}

EFI_STATUS DxeCoreState::Free(VOID *buffer, const char *origin) {
  if (!buffer) return EFI_INVALID_PARAMETER;
  auto it = pool.find(buffer);
  if (it == pool.end()) {
    char buf[200];
    snprintf(buf, sizeof buf, "%s: FreePool(%p) of %s", origin, buffer,
             freed.count(buffer) ? "a block that was already freed" : "a pointer that is not a pool block");
    Violation(buf);
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *raw = static_cast<UINT8 *>(buffer) - kHeader;
  ASAN_UNPOISON_MEMORY_REGION(raw, kHeader);
  ASAN_UNPOISON_MEMORY_REGION(raw + kHeader + it->second.size, sizeof kCanary);
  BlockHeader h;
  memcpy(&h, raw, sizeof h);
  UINT64 canary;
  memcpy(&canary, raw + kHeader + it->second.size, sizeof canary);
  if (h.magic != kPoolMagic || h.not_magic != ~kPoolMagic || h.size != it->second.size) {
    Violation(std::string(origin) + ": FreePool of a block whose header was overwritten (allocation #" +
              std::to_string(it->second.serial) + ")");
  } else if (canary != kCanary) {
    Violation(std::string(origin) + ": FreePool of a block written past its end (allocation #" +
              std::to_string(it->second.serial) + ", " + std::to_string(it->second.size) + " bytes)");
  }
  pool_bytes -= it->second.size;
  pool.erase(it);
  free(raw);
  if (freed.size() > kFreedRemembered) freed.clear();
  freed.insert(buffer);
  return EFI_SUCCESS;
}

void DxeCoreState::ReleasePool() {
  for (auto &b : pool) {
    UINT8 *raw = static_cast<UINT8 *>(const_cast<VOID *>(b.first)) - kHeader;
    ASAN_UNPOISON_MEMORY_REGION(raw, kHeader + b.second.size + sizeof kCanary);
    free(raw);
  }
  pool.clear();
  pool_bytes = 0;
}

}  // namespace quna
