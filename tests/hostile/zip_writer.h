// Zip files written byte by byte, so that a test can make the archives a hostile user would:
// entries that overlap, sizes that lie, deflate streams that unpack a thousand times their size.
#ifndef TESTS_HOSTILE_ZIP_WRITER_H
#define TESTS_HOSTILE_ZIP_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace hostile {

struct ZipEntry {
    std::string name;
    std::string packed;   // the entry's bytes as stored in the file
    uint16_t method = 8;  // 0 stored, 8 deflated
    uint32_t crc = 0;
    uint64_t size = 0;    // the unpacked size the directory declares (zip64 past 4 GB)
    int sameDataAs = -1;  // an earlier entry whose bytes in the file this one points at
};

// An entry holding `data` deflated, with its true size and CRC.
ZipEntry deflated(const std::string &name, const std::string &data);

// An entry holding `copies` times `block` deflated as one stream, which costs about a thousandth
// of what it unpacks to; made without ever holding the unpacked bytes.
ZipEntry repeated(const std::string &name, const std::string &block, uint64_t copies);

std::string zipFile(const std::vector<ZipEntry> &entries);

}  // namespace hostile

#endif
