// Optional C++ helper for zelIOStub: a move-only owner of one stub. Header
// only; it adds nothing to the library's exports, and C hosts never need it.
//
//   zel::Stub s = zel::Stub::open("data.bin", 0);
//   if (s) { char buf[64]; s.read(buf, sizeof buf); }   // deleted at scope end
//
// A stub goes back to the delete function it was given: zelDeleteStub (the
// front door) by default, or the delete function of an explicit pair. Use an
// explicit pair when the registered pair may change while the stub is open.
#ifndef ZELIOSTUB_HPP
#define ZELIOSTUB_HPP

#include <cstdint>

#include "zelIOStub.h"

namespace zel {

class Stub {
public:
    Stub() noexcept = default;

    // Adopts a stub; del is the delete function of the pair that made it.
    explicit Stub(zelStub *stub, zelDeleteStubFn del = zelDeleteStub) noexcept : stub_(stub), del_(del) {}

    // Through the front door.
    static Stub open(const char *path, std::int32_t mode) noexcept {
        return Stub(zelCreateStub(path, mode), zelDeleteStub);
    }

    // Through an explicit pair, whatever is registered.
    static Stub open(zelCreateStubFn create, zelDeleteStubFn del, const char *path, std::int32_t mode) noexcept {
        return Stub(create(path, mode), del);
    }

    Stub(const Stub &) = delete;
    Stub &operator=(const Stub &) = delete;

    Stub(Stub &&other) noexcept : stub_(other.stub_), del_(other.del_) { other.stub_ = nullptr; }

    Stub &operator=(Stub &&other) noexcept {
        if (this != &other) {
            reset();
            stub_ = other.stub_;
            del_ = other.del_;
            other.stub_ = nullptr;
        }
        return *this;
    }

    ~Stub() { reset(); }

    explicit operator bool() const noexcept { return stub_ != nullptr; }
    zelStub *get() const noexcept { return stub_; }
    zelDeleteStubFn deleter() const noexcept { return del_; }

    // Gives up ownership; the caller deletes the stub with deleter().
    zelStub *release() noexcept {
        zelStub *stub = stub_;
        stub_ = nullptr;
        return stub;
    }

    // Deletes the stub now, if there is one.
    void reset() noexcept {
        if (stub_ != nullptr) {
            zelStub *stub = stub_;
            stub_ = nullptr;
            del_(stub);
        }
    }

    // The five calls, on a stub that is present.
    std::int32_t read(void *buffer, std::int32_t length) const noexcept {
        return stub_->read(stub_->handle, buffer, length);
    }
    std::int32_t write(const void *data, std::int32_t length) const noexcept {
        return stub_->write(stub_->handle, data, length);
    }
    std::int32_t tell() const noexcept { return stub_->tell(stub_->handle); }
    std::int32_t seek(std::int32_t offset, std::int32_t origin) const noexcept {
        return stub_->seek(stub_->handle, offset, origin);
    }
    bool eof() const noexcept { return stub_->eof(stub_->handle) != 0; }

private:
    zelStub *stub_ = nullptr;
    zelDeleteStubFn del_ = zelDeleteStub;
};

} // namespace zel

#endif
