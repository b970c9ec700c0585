#pragma once
// The allocator's heaps. Every task runs on a thread of its own, and the C library gives each
// thread that allocates while others do a heap of its own, up to eight per core. Memory freed
// into one heap serves only the threads that later land on it, so over weeks each of those
// heaps keeps the high-water mark of whatever merge or capture once ran there, free but
// resident. A few heaps shared by all threads keep the process at about what it uses.
namespace zl {

// Two: the main heap and one more, so that a thread in a long allocation rarely holds up
// another; the recorder's threads mostly wait on the network, files and ffmpeg.
inline constexpr int kHeapArenas = 2;

// Call first thing in main, before a second thread allocates: heaps made before stay.
void limitHeapArenas(int most = kHeapArenas);

// Hands the free pages of every heap back to the system (after large work and now and then).
void releaseFreeHeap();

}  // namespace zl
