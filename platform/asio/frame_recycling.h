// Asio recycles coroutine frames: a frame's operator new takes its memory from aligned_alloc and
// its operator delete gives it back with free, which match. GCC 12, once it inlines both into a
// long coroutine (the server's start-up task), sees only the class's operator new beside the
// free and reports -Wmismatched-new-delete, a false positive. The warning is silenced for Asio's
// allocation header alone, not for the code that includes it.
//
// Include this first, before any Boost header, in a file that GCC flags so: the pragma covers the
// header only where it is first read.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/detail/memory.hpp>
#pragma GCC diagnostic pop
