// The record's contract as a value-parameterised GoogleTest suite. Any
// create/delete pair can run it: instantiate StubContract with a
// PairUnderTest (see contract_instances.cpp).
#ifndef ZELIOSTUB_TESTS_STUB_CONTRACT_H
#define ZELIOSTUB_TESTS_STUB_CONTRACT_H

#include <gtest/gtest.h>
#include <zelIOStub.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "support/native.h"

namespace zeltest {

struct PairUnderTest {
    const char *name;
    zelCreateStubFn create;
    zelDeleteStubFn del;
    void (*setUp)();    // optional, e.g. register the pair with the front door
    void (*tearDown)(); // optional
};

inline std::ostream &operator<<(std::ostream &out, const PairUnderTest &pair) {
    return out << pair.name;
}

class StubContract : public ::testing::TestWithParam<PairUnderTest> {
protected:
    struct Deleter {
        zelDeleteStubFn del;
        void operator()(zelStub *stub) const { del(stub); }
    };
    using StubPtr = std::unique_ptr<zelStub, Deleter>;

    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string &name) const { return scratch_.path(name); }
    StubPtr open(const std::string &name, std::int32_t code) const;
    // Writes a whole file through the pair (code 1).
    void put(const std::string &name, const std::string &bytes) const;
    // Reads a whole file through the pair (code 0); nullopt when it cannot be opened.
    std::optional<std::string> contents(const std::string &name) const;

private:
    ScratchDir scratch_;
};

// Reads until a short read; what came back.
std::string readAll(zelStub *stub);

} // namespace zeltest

#endif
