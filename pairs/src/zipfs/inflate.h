// The zip pair's inflaters behind one seam: zlib's, always there, and
// ISA-L's where the build found it (ZEL_ZIPFS_ISAL), which is then the
// default. Either gives the same bytes and the same verdicts; they differ
// only in speed and in what a checkpoint keeps.
#ifndef ZELIOSTUB_ZIPFS_INFLATE_H
#define ZELIOSTUB_ZIPFS_INFLATE_H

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
// decoder's state, tables and history).
struct Checkpoint {
    uint64_t out = 0;
    uint64_t in = 0;
    int bits = 0;
    unsigned char last = 0;
    uint32_t length = 0;
    std::unique_ptr<unsigned char[]> kept;
};

// One raw deflate stream.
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
};

// May throw std::bad_alloc; kind must be one haveInflate() has.
std::unique_ptr<Inflater> makeInflater(Inflate kind);
// What makeInflater(kind)->checkpointBytes() gives.
size_t checkpointBytesOf(Inflate kind);

#if defined(ZEL_ZIPFS_ISAL)
// inflate_isal.cpp
std::unique_ptr<Inflater> makeIsalInflater();
size_t isalCheckpointBytes();
uint32_t isalCrc32(uint32_t crc, const unsigned char *bytes, size_t length);
#endif

} // namespace zipfs

#endif
