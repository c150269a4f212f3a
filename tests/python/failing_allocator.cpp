// A test-only allocator that refuses chosen allocations, preloaded into a child
// interpreter (LD_PRELOAD) to walk a call's out-of-memory paths. It is never
// linked into the module.
//
// While armed it counts, on every thread, each C++ allocation (every form of
// operator new, whoever calls it: only the module's code is C++) and each C
// allocation whose caller is the module itself (malloc, calloc, aligned_alloc,
// memalign, posix_memalign, realloc, mmap called from the module's code), and
// refuses the counted allocation number `fail_at` (once), or every one from it on
// (persistent). The interpreter's and NumPy's own allocations are left alone.
// Disarming returns how many allocations were counted, so a caller knows when
// `fail_at` has gone past the last allocation of a call.
//
// The real allocations are glibc's own entry points (__libc_malloc and the
// like), so nothing here allocates or looks up a symbol inside an allocation.
#include <errno.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
}

namespace {

std::atomic<bool> armed{false};
std::atomic<bool> persistent{false};
std::atomic<long> fail_at{0};
std::atomic<long> counted{0};
// The address range of the module's loaded segments.
std::uintptr_t module_begin = 0;
std::uintptr_t module_end = 0;

bool refuse_next() {
    if (!armed.load(std::memory_order_acquire)) return false;
    const long number = counted.fetch_add(1, std::memory_order_relaxed) + 1;
    const long from = fail_at.load(std::memory_order_relaxed);
    return persistent.load(std::memory_order_relaxed) ? number >= from : number == from;
}

bool from_module(const void* caller) {
    const auto address = reinterpret_cast<std::uintptr_t>(caller);
    return address >= module_begin && address < module_end;
}

// Refuses a C allocation made by the module's code, by the rule above.
bool refuse_c(const void* caller) {
    if (!armed.load(std::memory_order_acquire) || !from_module(caller)) return false;
    if (!refuse_next()) return false;
    errno = ENOMEM;
    return true;
}

int find_module(dl_phdr_info* info, std::size_t, void* wanted) {
    if (info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, static_cast<const char*>(wanted)) != 0) return 0;
    std::uintptr_t begin = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (start < begin) begin = start;
        if (start + segment.p_memsz > end) end = start + segment.p_memsz;
    }
    module_begin = begin;
    module_end = end;
    return 1;
}

// A block for operator new, or nullptr when refused or when memory ran out.
void* new_block(std::size_t size) {
    if (refuse_next()) return nullptr;
    return __libc_malloc(size == 0 ? 1 : size);
}

void* aligned_new_block(std::size_t size, std::align_val_t align) {
    if (refuse_next()) return nullptr;
    return __libc_memalign(static_cast<std::size_t>(align), size == 0 ? 1 : size);
}

void* or_throw(void* block) {
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

extern "C" {

// Arms the allocator for the module loaded from `module_path` (its path as the
// dynamic loader knows it). Returns 0, or -1 when no such module is loaded.
int failing_allocator_arm(const char* module_path, long fail_at_number, int persist) {
    module_begin = module_end = 0;
    if (dl_iterate_phdr(find_module, const_cast<char*>(module_path)) == 0) return -1;
    counted.store(0);
    fail_at.store(fail_at_number);
    persistent.store(persist != 0);
    armed.store(true, std::memory_order_release);
    return 0;
}

// Disarms the allocator; returns how many allocations it counted.
long failing_allocator_disarm() {
    armed.store(false, std::memory_order_release);
    return counted.load();
}

void* malloc(std::size_t size) {
    if (refuse_c(__builtin_return_address(0))) return nullptr;
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    if (refuse_c(__builtin_return_address(0))) return nullptr;
    return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
    if (refuse_c(__builtin_return_address(0))) return nullptr;
    return __libc_realloc(block, size);
}

void* aligned_alloc(std::size_t align, std::size_t size) {
    if (refuse_c(__builtin_return_address(0))) return nullptr;
    return __libc_memalign(align, size);
}

void* memalign(std::size_t align, std::size_t size) {
    if (refuse_c(__builtin_return_address(0))) return nullptr;
    return __libc_memalign(align, size);
}

int posix_memalign(void** out, std::size_t align, std::size_t size) {
    if (refuse_c(__builtin_return_address(0))) return ENOMEM;
    if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
    void* block = __libc_memalign(align, size);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}

void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    if (refuse_c(__builtin_return_address(0))) return MAP_FAILED;
    return reinterpret_cast<void*>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}

}  // extern "C"

void* operator new(std::size_t size) { return or_throw(new_block(size)); }
void* operator new[](std::size_t size) { return or_throw(new_block(size)); }
void* operator new(std::size_t size, std::align_val_t align) { return or_throw(aligned_new_block(size, align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return or_throw(aligned_new_block(size, align)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return new_block(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return new_block(size); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return aligned_new_block(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return aligned_new_block(size, align);
}
