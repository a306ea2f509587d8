// Handing memory that the allocator keeps free back to the system. After a burst of connections
// with large buffers (a megabyte of header each, say) the allocator keeps the freed memory in its
// arenas for reuse, and the idle process stays at its peak resident size; this returns it.
// Internal to the server.
//
// Thread safety: may be called from any thread; it walks every arena under the allocator's locks,
// so it costs time in proportion to the heap and is meant for rare moments, not for each request.
#pragma once

namespace platform::http {

void ReleaseFreeMemory();

}  // namespace platform::http
