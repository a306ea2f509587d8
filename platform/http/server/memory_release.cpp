#include "platform/http/server/memory_release.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#define NPS_ASAN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NPS_ASAN_ALLOCATOR 1
#endif
#endif

#ifdef NPS_ASAN_ALLOCATOR
// From the sanitizer's allocator interface (GCC ships the function, not its header).
extern "C" void __sanitizer_purge_allocator();
#endif

namespace platform::http {

void ReleaseFreeMemory() {
#ifdef NPS_ASAN_ALLOCATOR
  // Under AddressSanitizer its own allocator serves malloc: empty its quarantine of freed blocks
  // and give their pages back.
  __sanitizer_purge_allocator();
#else
  malloc_trim(0);
#endif
}

}  // namespace platform::http
