// Settings of the process's memory allocator.
#pragma once

namespace bgt::platform {

// Makes the allocator keep freed memory for reuse instead of handing it back
// to the system after every large free. The program's threads allocate and
// free a 64 KiB buffer or more per forwarded body piece; given back at once,
// each of those costs a system call, a flush of every core's address cache
// and page faults on the next allocation. Call once, early in main, before
// other threads start. A no-op where the allocator has no such settings.
void keepFreedMemory();

// Hands the allocator's free memory back to the system at once, for a
// moment when a burst of connections has ended and the process would
// otherwise keep their memory. Costs a walk over the heaps; call it rarely.
// A no-op where the allocator cannot.
void releaseFreedMemory();

}  // namespace bgt::platform
