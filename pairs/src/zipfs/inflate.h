// The zip pair's decoders behind one seam: for deflate, zlib's, always
// there, and ISA-L's where the build found it (ZEL_ZIPFS_ISAL), which is
// then the default (either gives the same bytes and the same verdicts;
// they differ only in speed and in what a checkpoint keeps); for the other
// methods, each on its format's library where the build found it
// (methods.cpp).
#ifndef ZELIOSTUB_ZIPFS_INFLATE_H
#define ZELIOSTUB_ZIPFS_INFLATE_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zipfs {

enum class Inflate { Zlib, Isal };

#if defined(ZEL_ZIPFS_ISAL)
constexpr Inflate kDefaultInflate = Inflate::Isal;
#else
constexpr Inflate kDefaultInflate = Inflate::Zlib;
#endif

// Whether this build has the inflater.
bool haveInflate(Inflate kind);

// CRC-32 as zip stores it (ISA-L's where the build has it: the same value).
uint32_t crc32Of(uint32_t crc, const unsigned char *bytes, size_t length);

// A place in a stream to start again from: the output offset, the input
// byte to go on from, and what the inflater keeps beside (zlib: the bits of
// the byte before still to be read, and the 32 KiB window; ISA-L: its
// decoder's state, tables and history; xz: the stream's check, in state).
struct Checkpoint {
    uint64_t out = 0;
    uint64_t in = 0;
    int bits = 0;
    unsigned char last = 0;
    unsigned char state = 0;
    uint32_t length = 0;
    std::unique_ptr<unsigned char[]> kept;
};

// One entry's stream: raw deflate, or another method's.
class Inflater {
public:
    enum class Status { Ok, End, Bad };

    virtual ~Inflater() = default;
    // At most what a checkpoint's kept bytes take.
    virtual size_t checkpointBytes() const = 0;
    // (Re)starts at the stream's start, or at point: 0, ENOMEM or EIO.
    virtual int start(const Checkpoint *point) = 0;
    // The next input, which stays in place until used.
    virtual void give(const unsigned char *in, size_t length) = 0;
    // Input given and not yet taken.
    virtual size_t unused() const = 0;
    // Inflates into to[0, room); made is what it wrote. End: the stream
    // ended; Bad: it is damaged, or stalls for input it never gets.
    // boundary: a checkpoint is due, and zlib's stops after the next block.
    virtual Status run(unsigned char *to, size_t room, bool boundary, size_t &made) = 0;
    // Whether a checkpoint can be kept where the stream stands, after a run
    // asked for a boundary; bits of the byte before the next input byte
    // still to be read, which point.last must then hold.
    virtual bool keepable() const = 0;
    virtual int bitsHeld() const = 0;
    // Fills point.bits, kept and length (point.in, out and last are the
    // caller's): false when it cannot (out of memory).
    virtual bool keep(Checkpoint &point) = 0;
    // Why the last run was Bad: EIO (damaged), or ENOMEM (the stream asks
    // for more memory than the pair allows it, or memory ran out).
    virtual int cause() const { return EIO; }
};

// May throw std::bad_alloc; kind must be one haveInflate() has.
std::unique_ptr<Inflater> makeInflater(Inflate kind);
// What makeInflater(kind)->checkpointBytes() gives.
size_t checkpointBytesOf(Inflate kind);

// The methods beyond stored and deflated (methods.cpp).
constexpr uint16_t kBzip2 = 12;
constexpr uint16_t kLzma = 14;
constexpr uint16_t kZstd = 93;
constexpr uint16_t kXz = 95;
// Whether this build reads the method: stored and deflated always.
bool haveMethod(uint16_t method);
// Whether the method's stream has places to start again from that need no
// window kept (zstd's frames, bzip2's streams, xz's blocks): its
// checkpoints keep none.
bool methodRestarts(uint16_t method);
// A decoder of one entry's stored bytes (packed of them, standing for size
// bytes); method is one haveMethod() has, other than stored and deflated.
// May throw std::bad_alloc.
std::unique_ptr<Inflater> makeMethodDecoder(uint16_t method, uint64_t packed, uint64_t size);

#if defined(ZEL_ZIPFS_ISAL)
// inflate_isal.cpp
std::unique_ptr<Inflater> makeIsalInflater();
size_t isalCheckpointBytes();
uint32_t isalCrc32(uint32_t crc, const unsigned char *bytes, size_t length);
#endif

} // namespace zipfs

#endif
