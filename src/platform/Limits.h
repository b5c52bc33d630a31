// Operating-system limits that the agent sets for itself.
#pragma once

namespace vantorel::Limits {

// Raises the soft limit on open descriptors to the hard limit: every connection holds one
// until its peer leaves, and a desktop's default soft limit of 1024 would let about a
// thousand idle connections lock every page out.
void raiseDescriptorLimit();

}  // namespace vantorel::Limits
