// Image files as a user may pick them: the loader must read header, CRC and
// trailer within the file's bytes, and find the same header before and after
// reading the whole file.

#include "imagefile.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // An exact copy on the heap, so any read beyond the file is caught.
    const std::vector<uint8_t> file(data, data + size);
    const ImageFile::Layout layout = ImageFile::inspect(file.data(), qint64(size));
    const bool early = ImageFile::hasHeader(reinterpret_cast<const char *>(file.data()),
                                            qint64(std::min<size_t>(size, 8)), qint64(size));
    if (early != layout.hasHeader)
        std::abort();
    if (layout.hasHeader && (layout.bodyStart != ImageFile::headerSize || qint64(size) <= 2 * ImageFile::headerSize))
        std::abort();
    if (!layout.hasHeader && (layout.bodyStart != 0 || !layout.isCrcValid))
        std::abort();
    if (layout.programInfo.size() > ImageFile::trailerSize - 8)
        std::abort();
    return 0;
}
