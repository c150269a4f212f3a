#include "platform/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace kesra::platform {
namespace {

std::size_t platform_stack_size() {
    std::size_t size = 0;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

std::string error_text(int code) {
    char buffer[128];
    // The GNU strerror_r returns the text, which need not be in `buffer`.
    return strerror_r(code, buffer, sizeof buffer);
}

// Thread attributes for a pool's workers: detached, since a dropped pool does not
// wait for its threads, and with a stack only when the setting asks for more than
// the platform's default.
class WorkerAttributes {
public:
    explicit WorkerAttributes(std::size_t wanted) {
        pthread_attr_init(&attr_);
        pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED);
        if (wanted > platform_stack_size()) {
            const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            if (wanted > std::numeric_limits<std::size_t>::max() - page)
                fail("a worker stack of " + std::to_string(wanted) + " bytes cannot be reserved");
            const std::size_t rounded = (wanted + page - 1) / page * page;
            if (int code = pthread_attr_setstacksize(&attr_, rounded))
                fail("a worker stack of " + std::to_string(rounded) + " bytes cannot be set: " + error_text(code));
        }
    }
    ~WorkerAttributes() { pthread_attr_destroy(&attr_); }
    WorkerAttributes(const WorkerAttributes&) = delete;
    WorkerAttributes& operator=(const WorkerAttributes&) = delete;

    const pthread_attr_t* get() const { return &attr_; }
    std::size_t stack_size() const {
        std::size_t size = 0;
        pthread_attr_getstacksize(&attr_, &size);
        return size;
    }

private:
    [[noreturn]] void fail(const std::string& message) {
        pthread_attr_destroy(&attr_);
        throw std::runtime_error(message);
    }
    pthread_attr_t attr_;
};

// Blocks every signal on the calling thread while it lives, so that the threads
// it starts inherit a full mask: signals go to the interpreter's own threads.
class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

// A worker's whole life; `arg` is its own reference to the pool's state, which
// keeps the state alive until the worker has left it.
void* worker_main(void* arg) {
    std::shared_ptr<detail::PoolCore> core = std::move(*static_cast<std::shared_ptr<detail::PoolCore>*>(arg));
    delete static_cast<std::shared_ptr<detail::PoolCore>*>(arg);
    detail::work_for(core.get());
    core->work();
    return nullptr;
}

}  // namespace

std::optional<std::size_t> parse_unsigned_setting(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::size_t value = 0;
    bool saturated = false;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::size_t>(c - '0');
        saturated = saturated || __builtin_mul_overflow(value, 10, &value) ||
                    __builtin_add_overflow(value, digit, &value);
    }
    return saturated ? std::numeric_limits<std::size_t>::max() : value;
}

std::size_t available_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

std::size_t default_pool_size(std::optional<std::string_view> size_setting,
                              std::optional<std::string_view> legacy_setting) {
    if (size_setting) {
        if (auto value = parse_unsigned_setting(*size_setting)) return *value > 0 ? *value : available_processors();
    }
    if (legacy_setting) {
        if (auto value = parse_unsigned_setting(*legacy_setting); value && *value > 0) return *value;
    }
    return available_processors();
}

std::size_t resolve_pool_size(std::size_t requested, std::size_t default_size) {
    std::size_t size = requested == 0 ? default_size : requested;
    return size > MAX_POOL_WORKERS ? MAX_POOL_WORKERS : size;
}

std::size_t worker_stack_size(std::optional<std::string_view> stack_setting) {
    const std::size_t wanted = stack_setting ? parse_unsigned_setting(*stack_setting).value_or(0) : 0;
    const std::size_t fallback = platform_stack_size();
    return wanted > fallback ? wanted : fallback;
}

WorkerPool::WorkerPool(std::size_t workers, std::size_t stack_size) {
    if (workers == 0 || workers > MAX_POOL_WORKERS)
        throw std::runtime_error("invalid worker count " + std::to_string(workers));
    core_ = std::make_shared<detail::PoolCore>(workers);
    if (workers == 1) return;  // the caller alone
    const WorkerAttributes attributes(stack_size);
    const AllSignalsBlocked blocked;
    try {
        // The thread that runs the job is the pool's first worker.
        for (std::size_t i = 1; i < workers; ++i) {
            auto reference = std::make_unique<std::shared_ptr<detail::PoolCore>>(core_);
            pthread_t thread;
            if (int code = pthread_create(&thread, attributes.get(), worker_main, reference.get()))
                throw std::runtime_error("thread " + std::to_string(i) + " of " + std::to_string(workers - 1) +
                                         " could not be started with a stack of " +
                                         std::to_string(attributes.stack_size()) + " bytes: " + error_text(code));
            reference.release();  // the worker owns it now
        }
    } catch (...) {
        core_->stop();  // the workers already started end at once
        throw;
    }
}

WorkerPool::~WorkerPool() { core_->stop(); }


}  // namespace kesra::platform
