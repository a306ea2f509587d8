// Writing to a file descriptor without the loose ends of write(2): an interrupted call is retried
// and a short write is continued, so the caller sees all of its bytes written or an error.
//
// Thread safety: WriteAll may be called from any thread. Bytes written to the same descriptor by
// two threads at once may interleave wherever write(2) splits them.
#pragma once

#include <string_view>

#include "platform/base/error.h"

namespace platform::os {

// Writes all of `data` to `fd`, retrying on EINTR and continuing after short writes. Blocks on a
// blocking descriptor. On failure some leading part of `data` may have been written.
Status WriteAll(int fd, std::string_view data);

}  // namespace platform::os
