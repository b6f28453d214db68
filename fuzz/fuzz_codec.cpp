// Replies as a device or a broken line may deliver them: the reply parser
// and the header readers must stay within the bytes they are given, and a
// reply they accept must be one they could have built.

#include "msgcodec.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFF)
        return 0;
    // An exact copy on the heap, so any read beyond the reply is caught.
    std::vector<uint8_t> frame(data, data + size);
    const uint16_t length = uint16_t(size);
    const int parsed = msg_parse_response(frame.data(), length);
    if (parsed >= 0) {
        if (parsed > length || parsed < MSG_MIN_FRAME)
            std::abort();
        // (Some functions have a fixed reply length whatever the length field says.)
        if (msg_check_crc(frame.data(), uint16_t(parsed)) != 0)
            std::abort();
        if (!msg_is_response(frame.data()) || msg_function(frame.data()) > MSG_MAX_FUNCTION)
            std::abort();
    }
    msg_check_crc(frame.data(), length);
    msg_crc16(frame.data(), uint32_t(size));

    // The same bytes as the data of a write request at a fuzzed alignment:
    // the builder must fit the frame into its buffer or refuse.
    if (size >= 1) {
        const uint8_t exponent = data[0] & 7;
        std::vector<uint8_t> buffer(MSG_HEADER_SIZE + MSG_MAX_DATA + MSG_CRC_SIZE + 128);
        const uint16_t count = uint16_t(size - 1 > 256 ? 256 : size - 1);
        const int built = msg_make_write(0x1234, data + 1, count, exponent, buffer.data(), uint16_t(buffer.size()));
        if (built > int(buffer.size()))
            std::abort();
        if (built > 0 && msg_check_crc(buffer.data(), uint16_t(built)) != 0)
            std::abort();
    }
    return 0;
}
