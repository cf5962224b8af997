// Whole-file loads on worker threads: a queue of loads, a queue of
// results, one lock over both (held for a few instructions each way; the
// reads run outside it), and the bounds counted under it.
#define ZEL_PAIRS_CODES
#include "../common/shared.h" // the last-error codes: first, before the headers that take it without them

#include <zelIOStub/loader.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

struct Load {
    std::string name;
    void *userdata;
};

// A result, until the host takes it: what it holds is malloc's, so that
// loaderFree needs no loader.
struct Done {
    char *name;
    void *userdata;
    char *bytes;
    int64_t size;
    int32_t cause;
    int64_t held; // bytes it counts against the bound
};

constexpr int32_t kBlock = 8 * 1024 * 1024; // a read's length

} // namespace

struct loaderLoader {
    zelCreateStubFn create = nullptr;
    zelDeleteStubFn del = nullptr;
    std::mutex lock;
    std::condition_variable work;     // for idle workers: a load queued, or the end
    std::condition_variable room;     // for workers waiting for bytes: bytes freed, a wider bound, or the end
    std::condition_variable finished; // for loaderNext: a result, or a signal
    std::deque<Load> queue;
    std::deque<Done> done;
    int32_t inFlight = 0; // queued, running and finished, not yet taken
    int64_t held = 0;     // bytes of the buffers read or being read
    int32_t maxLoads = LOADER_DEFAULT_LOADS;
    int64_t maxBytes = LOADER_DEFAULT_BYTES;
    int32_t signals = 0;
    bool ending = false;
    std::vector<std::thread> workers;

    void run();
    Done load(const Load &load);
    // Bytes of the bound for one buffer, waiting while others hold them:
    // 0, ENOMEM (more than the whole bound) or ECANCELED (the end).
    int reserve(int64_t bytes);
};

namespace {

// A failure's cause, where the host reads it (errno, and on Windows the
// last-error code for a host on another C runtime).
void setCause(int cause) {
#ifdef _WIN32
    SetLastError(zelPairsCodeOf(cause));
#endif
    errno = cause;
}

void freeDone(Done &d) {
    std::free(d.name);
    std::free(d.bytes);
    d.name = nullptr;
    d.bytes = nullptr;
}

int causeOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

} // namespace

int loaderLoader::reserve(int64_t bytes) {
    std::unique_lock<std::mutex> hold(lock);
    if (bytes > maxBytes) {
        return ENOMEM;
    }
    room.wait(hold, [&] { return ending || held == 0 || held + bytes <= maxBytes; });
    if (ending) {
        return ECANCELED;
    }
    held += bytes;
    return 0;
}

Done loaderLoader::load(const Load &what) {
    Done d{nullptr, what.userdata, nullptr, 0, 0, 0};
    errno = 0;
    zelStub *stub = create(what.name.c_str(), 0);
    if (stub == nullptr) {
        d.cause = causeOr(ENOENT);
        return d;
    }
    // The size by seek and tell: -1 from tell at the end, with no other
    // cause (or EOVERFLOW, as the standard pair says), is a file past what
    // 32-bit positions reach.
    int32_t size = -1;
    d.cause = ESPIPE;
    if (stub->seek(stub->handle, 0, SEEK_END) == 0) {
        errno = 0;
        size = stub->tell(stub->handle);
        if (size < 0) {
            d.cause = errno == 0 || errno == EOVERFLOW ? EFBIG : errno;
        } else if (stub->seek(stub->handle, 0, SEEK_SET) == 0) {
            d.cause = 0;
        }
    }
    if (d.cause == 0) {
        const int64_t wanted = static_cast<int64_t>(size) + 1; // and a NUL
        d.cause = reserve(wanted);
        if (d.cause == 0) {
            d.held = wanted;
            d.bytes = static_cast<char *>(std::malloc(static_cast<size_t>(wanted)));
            d.cause = d.bytes == nullptr ? ENOMEM : 0;
        }
    }
    int64_t got = 0;
    while (d.cause == 0 && got < size) {
        const int32_t ask = static_cast<int32_t>(std::min<int64_t>(size - got, kBlock));
        errno = 0;
        const int32_t read = stub->read(stub->handle, d.bytes + got, ask);
        if (read <= 0 || read > ask) {
            d.cause = causeOr(EIO); // shorter than its size: it shrank, or failed
            break;
        }
        got += read;
    }
    del(stub);
    if (d.cause != 0) {
        std::free(d.bytes);
        d.bytes = nullptr;
        return d;
    }
    d.bytes[size] = '\0';
    d.size = size;
    return d;
}

void loaderLoader::run() {
    for (;;) {
        Load next;
        {
            std::unique_lock<std::mutex> hold(lock);
            work.wait(hold, [&] { return ending || !queue.empty(); });
            if (ending) {
                return;
            }
            next = std::move(queue.front());
            queue.pop_front();
        }
        Done d = load(next);
        d.name = static_cast<char *>(std::malloc(next.name.size() + 1));
        if (d.name != nullptr) {
            std::memcpy(d.name, next.name.c_str(), next.name.size() + 1);
        } else if (d.cause == 0) {
            std::free(d.bytes);
            d.bytes = nullptr;
            d.cause = ENOMEM;
        }
        std::lock_guard<std::mutex> hold(lock);
        try {
            done.push_back(d);
        } catch (const std::bad_alloc &) {
            // Nowhere to put it: the load is lost to the host, which would
            // wait for it; so the slot it held is given back at least.
            freeDone(d);
            held -= d.held;
            --inFlight;
            room.notify_all();
            continue;
        }
        finished.notify_one();
    }
}

extern "C" {

loaderLoader *ZEL_CALL loaderCreate(int32_t workers, zelCreateStubFn create, zelDeleteStubFn del) {
    if (workers == 0) {
        workers = LOADER_DEFAULT_WORKERS;
    }
    if (workers < 1 || workers > LOADER_MAX_WORKERS || create == nullptr || del == nullptr) {
        setCause(EINVAL);
        return nullptr;
    }
    loaderLoader *loader = new (std::nothrow) loaderLoader;
    if (loader == nullptr) {
        setCause(ENOMEM);
        return nullptr;
    }
    loader->create = create;
    loader->del = del;
    try {
        loader->workers.reserve(static_cast<size_t>(workers));
        for (int32_t i = 0; i < workers; ++i) {
            loader->workers.emplace_back([loader] { loader->run(); });
        }
    } catch (const std::system_error &e) {
        loaderDestroy(loader);
        setCause(e.code().value() != 0 ? e.code().value() : EAGAIN);
        return nullptr;
    } catch (...) {
        loaderDestroy(loader);
        setCause(ENOMEM);
        return nullptr;
    }
    return loader;
}

void ZEL_CALL loaderDestroy(loaderLoader *loader) {
    if (loader == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(loader->lock);
        loader->ending = true;
        loader->queue.clear();
    }
    loader->work.notify_all();
    loader->room.notify_all();
    for (std::thread &worker : loader->workers) {
        worker.join();
    }
    for (Done &d : loader->done) {
        freeDone(d);
    }
    delete loader;
}

int ZEL_CALL loaderSetBounds(loaderLoader *loader, int32_t loads, int64_t bytes) {
    if (loader == nullptr || loads < 1 || bytes < 1) {
        setCause(EINVAL);
        return -1;
    }
    {
        std::lock_guard<std::mutex> hold(loader->lock);
        loader->maxLoads = loads;
        loader->maxBytes = bytes;
    }
    loader->room.notify_all(); // a wider bound lets a waiting worker on
    return 0;
}

int ZEL_CALL loaderLoad(loaderLoader *loader, const char *name, void *userdata) {
    if (loader == nullptr || name == nullptr) {
        setCause(EINVAL);
        return -1;
    }
    try {
        Load load{name, userdata};
        {
            std::lock_guard<std::mutex> hold(loader->lock);
            if (loader->inFlight >= loader->maxLoads || loader->held >= loader->maxBytes) {
                setCause(EAGAIN);
                return -1;
            }
            loader->queue.push_back(std::move(load));
            ++loader->inFlight;
        }
        loader->work.notify_one();
        return 0;
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

int ZEL_CALL loaderNext(loaderLoader *loader, loaderOutcome *out, int32_t timeoutMs) {
    if (loader == nullptr || out == nullptr || timeoutMs < -1) {
        setCause(EINVAL);
        return -1;
    }
    std::unique_lock<std::mutex> hold(loader->lock);
    const auto ready = [loader] { return !loader->done.empty() || loader->signals > 0; };
    if (timeoutMs < 0) {
        loader->finished.wait(hold, ready);
    } else if (timeoutMs > 0) {
        loader->finished.wait_for(hold, std::chrono::milliseconds(timeoutMs), ready);
    }
    if (loader->done.empty()) {
        if (loader->signals > 0) {
            --loader->signals;
        }
        return 0;
    }
    Done d = loader->done.front();
    loader->done.pop_front();
    loader->held -= d.held;
    --loader->inFlight;
    hold.unlock();
    loader->room.notify_all(); // bytes given back: a worker may be waiting for them
    *out = loaderOutcome{d.userdata, d.name, d.bytes, d.size, d.cause};
    return 1;
}

void ZEL_CALL loaderFree(loaderOutcome *outcome) {
    if (outcome == nullptr) {
        return;
    }
    std::free(const_cast<char *>(outcome->name));
    std::free(outcome->bytes);
    *outcome = loaderOutcome{nullptr, nullptr, nullptr, 0, 0};
}

int32_t ZEL_CALL loaderCancel(loaderLoader *loader, void *userdata) {
    if (loader == nullptr) {
        setCause(EINVAL);
        return -1;
    }
    std::lock_guard<std::mutex> hold(loader->lock);
    const auto gone = std::remove_if(loader->queue.begin(), loader->queue.end(),
                                     [userdata](const Load &load) { return load.userdata == userdata; });
    const auto count = static_cast<int32_t>(loader->queue.end() - gone);
    loader->queue.erase(gone, loader->queue.end());
    loader->inFlight -= count;
    return count;
}

void ZEL_CALL loaderSignal(loaderLoader *loader) {
    if (loader == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(loader->lock);
        ++loader->signals;
    }
    loader->finished.notify_all();
}

} // extern "C"
