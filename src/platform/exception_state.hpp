// A thread's C++ exception state, set up before it is needed.
//
// The C++ runtime keeps each thread's exception state in thread-local storage
// of its own library. In a library loaded after the process started (as an
// extension module is), the C library allocates that storage with malloc on the
// thread's first throw, and ends the whole process ("cannot allocate memory for
// thread-local data") when the allocation fails. A throw is how a size that
// cannot be had becomes a MemoryError, so the first one on a thread is likely to
// come exactly when memory has run out.
#pragma once

namespace kesra::platform {

// Sets up the calling thread's exception state, once per thread: true when it
// exists (from now on, or from an earlier call), false when the memory for it
// cannot be had now, in which case nothing was touched and the calling thread
// must not throw. Never throws; cheap after the first call on a thread.
// The check for memory and the allocation are two steps: another thread that
// allocates between them can still take the room, so the workers of a pool set
// up their state one at a time, once the pool has started all its threads.
bool prepare_exception_state() noexcept;

}  // namespace kesra::platform
