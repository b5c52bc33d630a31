// Operating-system limits that the agent sets for itself.
#pragma once

namespace vantorel::Limits {

// Raises the soft limit on open descriptors to the hard limit: every connection holds one
// until its peer leaves, and a desktop's default soft limit of 1024 would let about a
// thousand idle connections lock every page out.
void raiseDescriptorLimit();

// Has every block from kLargeBlock bytes up mapped on its own and unmapped when freed, so that
// a request body of megabytes (a prompt's images) goes back to the system once the request is
// done with it. The C library would otherwise raise its threshold after the first such block,
// and the worker threads' heaps would each keep the largest bodies they ever held.
inline constexpr unsigned long kLargeBlock = 256 * 1024;
void returnLargeBlocks();

// Gives the free pages of every thread's heap back to the system: after a request whose
// parsed body was made of many small blocks, none of them large enough for returnLargeBlocks().
void returnFreeMemory();

}  // namespace vantorel::Limits
