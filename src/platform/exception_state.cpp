#include "platform/exception_state.hpp"

#include <cstdlib>
#include <exception>

namespace kesra::platform {
namespace {

// Static thread-local storage (taken with the thread, never allocated later).
[[gnu::tls_model("initial-exec")]] thread_local bool prepared = false;

// More than the runtime's per-thread storage and the C library's growth of its
// table of per-thread blocks take, and below every malloc threshold for mapping
// a block on its own, so that the block is served, and given back, the way
// those small allocations are.
constexpr std::size_t PROBE_BYTES = 4096;

}  // namespace

bool prepare_exception_state() noexcept {
    if (prepared) [[likely]]
        return true;
    // When this much cannot be had, the runtime's allocation could fail and end
    // the process; when it can, freeing it leaves that room for the runtime.
    void* room = std::malloc(PROBE_BYTES);
    if (room == nullptr) return false;
    // The block escapes here, so the optimiser cannot drop the pair of calls.
    asm volatile("" : : "g"(room) : "memory");
    std::free(room);
    // Asking for the count of uncaught exceptions makes the runtime allocate the
    // state. The call is declared pure, so its result is kept where the
    // optimiser cannot drop it.
    [[maybe_unused]] volatile int uncaught = std::uncaught_exceptions();
    prepared = true;
    return true;
}

}  // namespace kesra::platform
