/*
 * Builds zip archives in memory. Entries come first, from deflated() or repeated(), and their
 * fields can still be changed before zipFile() lays them out. It writes sizes, CRCs and methods as
 * declared without comparing them with the packed bytes, which is how a lie gets into an archive.
 * One pass over the entries fills the local records and the central directory side by side, and
 * the directory and its end record are appended last.
 */
#include "zip_writer.h"

#include <zlib.h>

#include <stdexcept>

namespace hostile {

namespace {

// A raw deflate stream (as zip holds it) of `data`; with `last` false it ends on a byte boundary
// after a full flush, so that copies of it can follow one another.
std::string deflateRaw(const std::string &data, bool last)
{
    z_stream z{};
    // Negative window bits ask zlib for raw deflate, without the header and checksum that a zip
    // entry must not have.
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    // The output must fit in one deflate() call, as there is no loop. The 64 spare bytes leave
    // room for the marker a full flush adds.
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    // A full flush also makes the compressor forget earlier data, so no copy refers back beyond
    // its own start.
    const int status = deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    if (status != (last ? Z_STREAM_END : Z_OK)) throw std::runtime_error("deflate");
    return out;
}

uint32_t crcOf(const std::string &data)
{
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
}

// Low byte first, and bits above the sixteenth are dropped. Through put32, 0x04034b50 comes out as
// 50 4B 03 04.
void put16(std::string &s, uint32_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string &s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

void put64(std::string &s, uint64_t v)
{
    put32(s, static_cast<uint32_t>(v));
    put32(s, static_cast<uint32_t>(v >> 32));
}

}  // namespace

ZipEntry deflated(const std::string &name, const std::string &data)
{
    return ZipEntry{name, deflateRaw(data, true), 8, crcOf(data), data.size(), -1};
}

ZipEntry repeated(const std::string &name, const std::string &block, uint64_t copies)
{
    const std::string one = deflateRaw(block, false);
    ZipEntry e{name, "", 8, 0, block.size() * copies, -1};
    e.packed.reserve(one.size() * copies + 8);
    const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef *>(block.data()), static_cast<uInt>(block.size()));
    uLong crc = 0;
    for (uint64_t i = 0; i < copies; ++i) {
        e.packed += one;
        // Joins two checksums using only the second part's length, so three copies are summed
        // without unpacked bytes. The starting 0 is the CRC of no data.
        crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(block.size()));
    }
    // The flushed copies leave the stream open; without this block an unpacker would look for more
    // input.
    e.packed += deflateRaw("", true);  // the final, empty block
    e.crc = static_cast<uint32_t>(crc);
    return e;
}

std::string zipFile(const std::vector<ZipEntry> &entries)
{
    std::string file, directory;
    std::vector<uint64_t> offsets;
    for (const ZipEntry &e : entries) {
        // 0xFFFFFFFF itself counts as big, since in the 32-bit field it means "see the zip64
        // extra".
        const bool big = e.size >= 0xFFFFFFFFu;
        const uint32_t size32 = big ? 0xFFFFFFFFu : static_cast<uint32_t>(e.size);
        // Looks one step back only, so sameDataAs should name an earlier entry that has packed
        // bytes of its own.
        const uint64_t packedSize =
            e.sameDataAs >= 0 ? entries[static_cast<size_t>(e.sameDataAs)].packed.size() : e.packed.size();
        std::string zip64;
        if (big) {
            put16(zip64, 1);
            put16(zip64, 16);
            put64(zip64, e.size);
            put64(zip64, packedSize);
        }
        auto header = [&](std::string &s) {
            put16(s, big ? 45 : 20);  // version needed
            put16(s, 0);              // flags
            put16(s, e.method);
            put16(s, 0);     // time
            put16(s, 0x21);  // 1980-01-01
            put32(s, e.crc);
            put32(s, big ? 0xFFFFFFFFu : static_cast<uint32_t>(packedSize));
            put32(s, size32);
            put16(s, static_cast<uint32_t>(e.name.size()));
            put16(s, static_cast<uint32_t>(zip64.size()));
        };
        uint64_t offset = file.size();
        if (e.sameDataAs >= 0) {
            // No local record is written: the directory points at the earlier entry's, and the two
            // overlap.
            offset = offsets[static_cast<size_t>(e.sameDataAs)];
        } else {
            put32(file, 0x04034b50);
            header(file);
            file += e.name + zip64 + e.packed;
        }
        // Stored for sharing entries too, so that indexes here match those in `entries`.
        offsets.push_back(offset);
        put32(directory, 0x02014b50);
        put16(directory, big ? 45 : 20);  // version made by
        header(directory);
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes
        put32(directory, static_cast<uint32_t>(offset));
        directory += e.name + zip64;
    }
    // Taken before the directory is appended, because the end record must give where the directory
    // starts.
    const uint64_t at = file.size();
    file += directory;
    put32(file, 0x06054b50);
    put16(file, 0);
    put16(file, 0);
    put16(file, static_cast<uint32_t>(entries.size()));
    put16(file, static_cast<uint32_t>(entries.size()));
    put32(file, static_cast<uint32_t>(directory.size()));
    put32(file, static_cast<uint32_t>(at));
    put16(file, 0);
    return file;
}

}  // namespace hostile
