// zelIOStub's conformance kit: the stub record's contract as a GoogleTest
// suite any create/delete pair can run against itself. In a test file:
//
//   #include <zelIOStubContract.h>
//   ZEL_STUB_CONTRACT(MyArchive, myCreate, myDelete);
//
// and build the kit's sources with it (CMake: link zelIOStub::contract) and
// GoogleTest's main. A pair that needs work around each test (registering it
// with zelRegisterFS, forgetting in-memory files) names two plain functions,
// either of which may be null:
//
//   ZEL_STUB_CONTRACT_WITH_HOOKS(MyArchive, myCreate, myDelete, setUp, tearDown);
//
// A read-only pair (an archive, a resource pack, a mounted image) cannot
// write the files the tests read, so it supplies them itself: the kit calls
// a function of the author's with each file's name and bytes, which puts
// that file where the pair will find it (an entry in its test archive, a
// buffer in memory), and checks every rule of reading on them; the rules of
// writing are skipped, and every code that writes must open nothing or
// transfer nothing:
//
//   void supply(const std::string &path, const std::string &bytes);
//   ZEL_READ_ONLY_STUB_CONTRACT(MyArchive, myCreate, myDelete, supply);
//   ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(MyArchive, myCreate, myDelete, supply, setUp, tearDown);
//
// Every test opens names under a fresh folder of the system's temporary
// folder (removed with whatever is in it afterwards) and looks at files
// only through the pair, so a pair not backed by the disk may treat the
// names as opaque strings.
//
// A pair that serves names relative to a root of its own (an archive, a
// confined folder) and refuses absolute ones declares so; the kit then
// opens plain relative names ("f", "missing3": no drive, no leading '/', no
// "..", no backslash) and, before each test, hands the setUp hook a fresh folder,
// absolute and UTF-8 with '/', that the pair may take as its root (a
// read-only pair's supply function gets the relative names):
//
//   void rootAt(const std::string &root);
//   ZEL_RELATIVE_STUB_CONTRACT(MyFolder, myCreate, myDelete, rootAt, tearDown);
//   ZEL_READ_ONLY_RELATIVE_STUB_CONTRACT(MyArchive, myCreate, myDelete, supply, rootAt, tearDown);
//
// Each test stops at the first rule it finds broken and names that rule
// first. C++14 or later.
#ifndef ZELIOSTUB_CONTRACT_H
#define ZELIOSTUB_CONTRACT_H

#include <gtest/gtest.h>
#include <zelIOStub.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace zel {

// Puts a file of the given bytes where a read-only pair will find it by path.
using SupplyFn = void (*)(const std::string &path, const std::string &bytes);

// Told, before each test of a pair that serves relative names, the folder
// it may serve them from.
using RootFn = void (*)(const std::string &root);

struct PairUnderTest {
    const char *name;
    zelCreateStubFn create;
    zelDeleteStubFn del;
    void (*setUp)();    // may be null
    void (*tearDown)(); // may be null
    SupplyFn supply;    // null: the pair writes its own files
    RootFn setUpAt;     // may be null
    bool relative;      // names relative to the pair's own root
};

inline std::ostream &operator<<(std::ostream &out, const PairUnderTest &pair) {
    return out << pair.name;
}

// A folder under the system's temporary folder, removed with everything in
// it. Paths are UTF-8 with '/' separators.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &root() const { return root_; }
    std::string path(const std::string &name) const { return root_ + "/" + name; }

private:
    std::string root_;
};

// Reads through a stub until a short read; what came back.
std::string readAll(zelStub *stub);

// The instance's name in test names. Defined beside the tests, so that
// naming it from ZEL_STUB_CONTRACT links them in.
std::string pairName(const ::testing::TestParamInfo<PairUnderTest> &info);

class StubContract : public ::testing::TestWithParam<PairUnderTest> {
protected:
    struct Deleter {
        zelDeleteStubFn del;
        void operator()(zelStub *stub) const { del(stub); }
    };
    using StubPtr = std::unique_ptr<zelStub, Deleter>;

    // A file read back through the pair.
    struct Contents {
        bool opened;
        std::string bytes;
    };

    void SetUp() override;
    void TearDown() override;

    bool readOnly() const { return GetParam().supply != nullptr; }
    std::string path(const std::string &name) const { return GetParam().relative ? name : scratch_.path(name); }
    StubPtr open(const std::string &name, std::int32_t code) const;
    // Makes a whole file: written through the pair (code 1), or supplied.
    void put(const std::string &name, const std::string &bytes) const;
    // Reads a whole file through the pair (code 0).
    Contents contents(const std::string &name) const;

private:
    ScratchDir scratch_;
};

} // namespace zel

#define ZEL_STUB_CONTRACT(name, create, del) ZEL_STUB_CONTRACT_WITH_HOOKS(name, create, del, nullptr, nullptr)

#define ZEL_STUB_CONTRACT_WITH_HOOKS(name, create, del, setUp, tearDown)                                    \
    ZEL_STUB_CONTRACT_INSTANCE_(name, create, del, setUp, tearDown, nullptr, nullptr, false)

#define ZEL_READ_ONLY_STUB_CONTRACT(name, create, del, supply)                                                \
    ZEL_STUB_CONTRACT_INSTANCE_(name, create, del, nullptr, nullptr, supply, nullptr, false)

#define ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(name, create, del, supply, setUp, tearDown)                   \
    ZEL_STUB_CONTRACT_INSTANCE_(name, create, del, setUp, tearDown, supply, nullptr, false)

#define ZEL_RELATIVE_STUB_CONTRACT(name, create, del, setUpAt, tearDown)                                     \
    ZEL_STUB_CONTRACT_INSTANCE_(name, create, del, nullptr, tearDown, nullptr, setUpAt, true)

#define ZEL_READ_ONLY_RELATIVE_STUB_CONTRACT(name, create, del, supply, setUpAt, tearDown)                    \
    ZEL_STUB_CONTRACT_INSTANCE_(name, create, del, nullptr, tearDown, supply, setUpAt, true)

// The alias lets GoogleTest's macro name the suite without its namespace,
// wherever the line stands.
#define ZEL_STUB_CONTRACT_INSTANCE_(name, create, del, setUp, tearDown, supply, setUpAt, relative)            \
    using StubContract = ::zel::StubContract;                                                               \
    INSTANTIATE_TEST_SUITE_P(name, StubContract,                                                            \
                             ::testing::Values(::zel::PairUnderTest{#name, create, del, setUp, tearDown, supply, \
                                                                    setUpAt, relative}),                     \
                             ::zel::pairName)

#endif
