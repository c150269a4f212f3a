// How much memory this machine could ever give one process: its physical memory
// and swap together. A request above it can never be met, whatever the
// overcommit policy says, so a caller may refuse it before any other work.
#pragma once

#include <cstddef>

namespace kesra::platform {

// Whether `bytes` can never be had: above physical memory plus swap (nothing is
// above it when the system does not say). Sizes up to 1 GiB are taken as
// possible without asking the system, so small calls pay nothing.
bool beyond_memory_ceiling(std::size_t bytes);

}  // namespace kesra::platform
