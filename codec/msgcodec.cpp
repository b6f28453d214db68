/*
 * Builds and checks frames of the boot loader protocol in buffers the caller owns, with no state
 * kept between calls. Each builder works out the padded frame length, checks that the buffer can
 * hold it, zeroes the whole frame, writes the 6-byte header through msg_set_header, copies in the
 * data and lastly has msg_set_crc store the CRC over every byte before the last two, padding
 * included. msg_parse_response takes the reverse path: it reads the header fields with the
 * unchecked readers, derives the expected length from the function, fault flag, data length and
 * alignment, and checks the CRC over only that many bytes. All CRC variants pass bytes, low byte
 * first, through the same table step.
 */
#include "msgcodec.h"

#include <climits>
#include <cstring>

namespace {

// CRC-16/MODBUS byte table (reflected polynomial 0xA001).
const uint16_t kCrcTable[256] = {
    0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0, 0x0280, 0xC241,
    0xC601, 0x06C0, 0x0780, 0xC741, 0x0500, 0xC5C1, 0xC481, 0x0440,
    0xCC01, 0x0CC0, 0x0D80, 0xCD41, 0x0F00, 0xCFC1, 0xCE81, 0x0E40,
    0x0A00, 0xCAC1, 0xCB81, 0x0B40, 0xC901, 0x09C0, 0x0880, 0xC841,
    0xD801, 0x18C0, 0x1980, 0xD941, 0x1B00, 0xDBC1, 0xDA81, 0x1A40,
    0x1E00, 0xDEC1, 0xDF81, 0x1F40, 0xDD01, 0x1DC0, 0x1C80, 0xDC41,
    0x1400, 0xD4C1, 0xD581, 0x1540, 0xD701, 0x17C0, 0x1680, 0xD641,
    0xD201, 0x12C0, 0x1380, 0xD341, 0x1100, 0xD1C1, 0xD081, 0x1040,
    0xF001, 0x30C0, 0x3180, 0xF141, 0x3300, 0xF3C1, 0xF281, 0x3240,
    0x3600, 0xF6C1, 0xF781, 0x3740, 0xF501, 0x35C0, 0x3480, 0xF441,
    0x3C00, 0xFCC1, 0xFD81, 0x3D40, 0xFF01, 0x3FC0, 0x3E80, 0xFE41,
    0xFA01, 0x3AC0, 0x3B80, 0xFB41, 0x3900, 0xF9C1, 0xF881, 0x3840,
    0x2800, 0xE8C1, 0xE981, 0x2940, 0xEB01, 0x2BC0, 0x2A80, 0xEA41,
    0xEE01, 0x2EC0, 0x2F80, 0xEF41, 0x2D00, 0xEDC1, 0xEC81, 0x2C40,
    0xE401, 0x24C0, 0x2580, 0xE541, 0x2700, 0xE7C1, 0xE681, 0x2640,
    0x2200, 0xE2C1, 0xE381, 0x2340, 0xE101, 0x21C0, 0x2080, 0xE041,
    0xA001, 0x60C0, 0x6180, 0xA141, 0x6300, 0xA3C1, 0xA281, 0x6240,
    0x6600, 0xA6C1, 0xA781, 0x6740, 0xA501, 0x65C0, 0x6480, 0xA441,
    0x6C00, 0xACC1, 0xAD81, 0x6D40, 0xAF01, 0x6FC0, 0x6E80, 0xAE41,
    0xAA01, 0x6AC0, 0x6B80, 0xAB41, 0x6900, 0xA9C1, 0xA881, 0x6840,
    0x7800, 0xB8C1, 0xB981, 0x7940, 0xBB01, 0x7BC0, 0x7A80, 0xBA41,
    0xBE01, 0x7EC0, 0x7F80, 0xBF41, 0x7D00, 0xBDC1, 0xBC81, 0x7C40,
    0xB401, 0x74C0, 0x7580, 0xB541, 0x7700, 0xB7C1, 0xB681, 0x7640,
    0x7200, 0xB2C1, 0xB381, 0x7340, 0xB101, 0x71C0, 0x7080, 0xB041,
    0x5000, 0x90C1, 0x9181, 0x5140, 0x9301, 0x53C0, 0x5280, 0x9241,
    0x9601, 0x56C0, 0x5780, 0x9741, 0x5500, 0x95C1, 0x9481, 0x5440,
    0x9C01, 0x5CC0, 0x5D80, 0x9D41, 0x5F00, 0x9FC1, 0x9E81, 0x5E40,
    0x5A00, 0x9AC1, 0x9B81, 0x5B40, 0x9901, 0x59C0, 0x5880, 0x9841,
    0x8801, 0x48C0, 0x4980, 0x8941, 0x4B00, 0x8BC1, 0x8A81, 0x4A40,
    0x4E00, 0x8EC1, 0x8F81, 0x4F40, 0x8D01, 0x4DC0, 0x4C80, 0x8C41,
    0x4400, 0x84C1, 0x8581, 0x4540, 0x8701, 0x47C0, 0x4680, 0x8641,
    0x8201, 0x42C0, 0x4380, 0x8341, 0x4100, 0x81C1, 0x8081, 0x4040,
};

inline unsigned crcByte(unsigned crc, uint8_t b)
{
    // One table-driven step: the low byte of the running CRC, xored with the input byte, picks the
    // table entry, and the rest of the CRC is shifted down by eight.
    return (crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFFu];
}

// Little-endian, like every multi-byte field in a frame; only the low 16 bits of v are stored.
inline void putU16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void putU32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Zeroes the padded frame and writes a request header; the caller has checked
// the buffer. Returns the header's result (-4 for an oversized length).
int startRequest(int total, int dataLength, int function, uint8_t exponent, uint32_t address,
                 uint8_t *buffer)
{
    // Zeroing first makes the padding deterministic, and the CRC is later computed over that
    // padding, so both sides must see the same bytes there.
    std::memset(buffer, 0, size_t(total));
    return msg_set_header(0, dataLength, function, 0, exponent, address, buffer);
}

bool fits(int total, const uint8_t *buffer, uint16_t bufferLength)
{
    // A null buffer counts as too small, so builders answer MSG_ERR_BUFFER for it.
    return buffer && total <= int(bufferLength);
}

} // namespace

unsigned msg_crc16(const uint8_t *data, uint32_t length)
{
    return msg_crc16_seeded(data, length, 0xFFFFu);
}

unsigned msg_crc16_seeded(const uint8_t *data, uint32_t length, unsigned start)
{
    if (!data || length == 0)
        return 0;
    // The seed is masked to 16 bits. Passing an earlier result as start continues one CRC across
    // separate pieces, because there is no final xor; but an empty or null piece returns 0, not
    // start.
    unsigned crc = start & 0xFFFFu;
    for (uint32_t i = 0; i < length; ++i)
        crc = crcByte(crc, data[i]);
    return crc;
}

unsigned msg_crc16_words16(const uint16_t *words, uint32_t count)
{
    return msg_crc16_words16_seeded(words, count, 0xFFFFu);
}

unsigned msg_crc16_words16_seeded(const uint16_t *words, uint32_t count, unsigned start)
{
    if (!words || count == 0)
        return 0;
    unsigned crc = start & 0xFFFFu;
    for (uint32_t i = 0; i < count; ++i) {
        // Low byte first, so the result equals the byte CRC over the words' little-endian memory
        // layout.
        const uint16_t w = words[i];
        crc = crcByte(crc, uint8_t(w));
        crc = crcByte(crc, uint8_t(w >> 8));
    }
    return crc;
}

unsigned msg_crc16_words32(const uint32_t *words, uint32_t count)
{
    return msg_crc16_words32_seeded(words, count, 0xFFFFu);
}

unsigned msg_crc16_words32_seeded(const uint32_t *words, uint32_t count, unsigned start)
{
    if (!words || count == 0)
        return 0;
    unsigned crc = start & 0xFFFFu;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t w = words[i];
        crc = crcByte(crc, uint8_t(w));
        crc = crcByte(crc, uint8_t(w >> 8));
        crc = crcByte(crc, uint8_t(w >> 16));
        crc = crcByte(crc, uint8_t(w >> 24));
    }
    return crc;
}

int msg_round_up(int value, uint8_t exponent)
{
    // 64-bit so that large exponents cannot overflow; a result beyond int
    // saturates, which no buffer can hold, so builders still answer -2.
    const int64_t m = int64_t(1) << (exponent & 31);
    // With exponent 0, m is 1 and every value is returned unchanged.
    if (value % m == 0)
        return value;
    // Example: value 13, exponent 2 gives m 4; 13 % 4 is 1, so the result is (3 + 1) * 4 = 16.
    const int64_t rounded = (value / m + 1) * m;
    return rounded > INT_MAX ? INT_MAX : int(rounded);
}

int msg_request_length(int function, int dataLength, uint8_t exponent)
{
    if (function > MSG_MAX_FUNCTION)
        return MSG_ERR_FUNCTION;
    int total;
    switch (function) {
    case MSG_FUNC_FIRMWARE_ID: total = 13; break;
    case MSG_FUNC_BLOCK: total = 10; break;
    // The header plus the data plus the CRC: 256 data bytes give 264, which stays 264 at exponent
    // 3 and becomes 272 at exponent 4.
    case MSG_FUNC_WRITE: total = dataLength + MSG_HEADER_SIZE + MSG_CRC_SIZE; break;
    case MSG_FUNC_TAGS: total = 72; break;
    // Header and CRC with no data: 6 + 2.
    default: total = MSG_MIN_FRAME; break;
    }
    return msg_round_up(total, exponent);
}

int msg_response_length(int function, int fault, int dataLength, uint8_t exponent)
{
    if (function > MSG_MAX_FUNCTION)
        return MSG_ERR_FUNCTION;
    int total;
    if (fault) {
        // A fault answer is always 6 + 1 + 2 bytes, carrying one fault code byte, whatever the
        // function.
        total = 9;
    } else {
        switch (function) {
        case MSG_FUNC_FIRMWARE_ID: total = 13; break;
        case MSG_FUNC_BLOCK: total = dataLength + MSG_HEADER_SIZE + MSG_CRC_SIZE; break;
        case MSG_FUNC_WRITE: total = 10; break;
        case MSG_FUNC_VERIFY: total = 11; break;
        case MSG_FUNC_GET_INFO: total = 72; break;
        default: total = MSG_MIN_FRAME; break;
        }
    }
    return msg_round_up(total, exponent);
}

uint32_t msg_address(const uint8_t *frame)
{
    // Only three address bytes exist, so bits above 23 are lost when a frame is built.
    return uint32_t(frame[3]) | uint32_t(frame[4]) << 8 | uint32_t(frame[5]) << 16;
}

int msg_data_length(const uint8_t *frame)
{
    // The data length is split: bits 1 to 8 sit in byte 1 and bit 0 in the top bit of byte 0.
    // Example: frame[1] = 150 with that top bit set gives 301. The largest value is 511.
    return frame[1] * 2 + (frame[0] >> 7);
}

int msg_function(const uint8_t *frame)
{
    return frame[2] & 0x0F;
}

int msg_alignment(const uint8_t *frame)
{
    // The top three bits of byte 2, which give the padding exponent from 0 to 7.
    return frame[2] >> 5;
}

int msg_is_response(const uint8_t *frame)
{
    return (frame[0] >> 6) & 1;
}

int msg_is_fault(const uint8_t *frame)
{
    return (frame[2] >> 4) & 1;
}

const uint8_t *msg_data(const uint8_t *frame)
{
    return frame + MSG_HEADER_SIZE;
}

uint8_t *msg_data(uint8_t *frame)
{
    return frame + MSG_HEADER_SIZE;
}

int msg_set_header(int direction, int dataLength, int function, int fault, uint8_t exponent,
                   uint32_t address, uint8_t *frame)
{
    if (dataLength > MSG_MAX_DATA)
        return MSG_ERR_TOO_LONG;
    // The low six bits of byte 0 are the all-ones marker that the parser checks. Bit 6 is the
    // direction (1 for a response) and bit 7 is the low bit of the data length.
    frame[0] = uint8_t(0x3F | (direction & 1) << 6 | (dataLength & 1) << 7);
    frame[1] = uint8_t(dataLength >> 1);
    // Function in bits 0 to 3, fault in bit 4, exponent in bits 5 to 7; higher bits of each are
    // dropped.
    frame[2] = uint8_t((function & 0x0F) | (fault & 1) << 4 | (exponent & 7) << 5);
    frame[3] = uint8_t(address);
    frame[4] = uint8_t(address >> 8);
    frame[5] = uint8_t(address >> 16);
    return 0;
}

int msg_set_data(const uint8_t *data, uint8_t *frame, uint16_t length)
{
    if (!data)
        return MSG_ERR_NO_SOURCE;
    if (length)
        std::memcpy(frame + MSG_HEADER_SIZE, data, length);
    return 0;
}

int msg_clear(uint16_t length, uint8_t *buffer, uint16_t bufferLength)
{
    if (!buffer || bufferLength < length)
        return MSG_ERR_BUFFER;
    std::memset(buffer, 0, length);
    return 0;
}

void msg_set_crc(uint8_t *frame, uint16_t length)
{
    // Below two bytes there is no room for a CRC; writing it would land
    // before the frame.
    if (!frame || length < MSG_CRC_SIZE)
        return;
    // Covers every byte before the last two, so padding between the data and the CRC is included.
    putU16(frame + length - MSG_CRC_SIZE, msg_crc16(frame, length - MSG_CRC_SIZE));
}

int msg_check_crc(const uint8_t *frame, uint16_t length)
{
    // A frame too short to hold a CRC cannot match one.
    if (!frame || length < MSG_CRC_SIZE)
        return MSG_ERR_CRC;
    // The stored CRC is read little-endian from the frame's last two bytes.
    const unsigned stored = frame[length - 2] | unsigned(frame[length - 1]) << 8;
    return stored == msg_crc16(frame, length - MSG_CRC_SIZE) ? 0 : MSG_ERR_CRC;
}

int msg_make_request(int function, uint32_t address, uint8_t exponent, uint8_t *buffer,
                     uint16_t bufferLength)
{
    // The data length only matters for function 4, and a bare request has none.
    const int total = msg_request_length(function, 0, exponent);
    if (total < 0)
        return total;
    if (!fits(total, buffer, bufferLength))
        return MSG_ERR_BUFFER;
    startRequest(total, 0, function, exponent, address, buffer);
    msg_set_crc(buffer, uint16_t(total));
    return total;
}

int msg_make_firmware_id(uint8_t id, uint32_t size, uint8_t exponent, uint8_t *buffer,
                         uint16_t bufferLength)
{
    // 6 + 5 + 2: the data is an id byte followed by the size as a little-endian u32.
    const int total = msg_round_up(13, exponent);
    if (!fits(total, buffer, bufferLength))
        return MSG_ERR_BUFFER;
    startRequest(total, 5, MSG_FUNC_FIRMWARE_ID, exponent, 0, buffer);
    uint8_t *data = msg_data(buffer);
    data[0] = id;
    putU32(data + 1, size);
    msg_set_crc(buffer, uint16_t(total));
    return total;
}

int msg_make_block_request(uint32_t address, uint16_t count, uint8_t exponent, uint8_t *buffer,
                           uint16_t bufferLength)
{
    // 6 + 2 + 2: the data is only the u16 count.
    const int total = msg_round_up(10, exponent);
    if (!fits(total, buffer, bufferLength))
        return MSG_ERR_BUFFER;
    startRequest(total, 2, MSG_FUNC_BLOCK, exponent, address, buffer);
    putU16(msg_data(buffer), count);
    msg_set_crc(buffer, uint16_t(total));
    return total;
}

int msg_make_write(uint32_t address, const uint8_t *data, uint16_t length, uint8_t exponent,
                   uint8_t *buffer, uint16_t bufferLength)
{
    const int total = msg_request_length(MSG_FUNC_WRITE, length, exponent);
    // The buffer is checked before the header rejects an oversized length. Data over 511 bytes in
    // a small buffer therefore answers -2, not -4, and a large buffer has already been zeroed when
    // -4 comes back.
    if (!fits(total, buffer, bufferLength))
        return MSG_ERR_BUFFER;
    const int rc = startRequest(total, length, MSG_FUNC_WRITE, exponent, address, buffer);
    if (rc < 0)
        return rc;
    if (msg_set_data(data, buffer, length) < 0)
        return MSG_ERR_NO_SOURCE;
    msg_set_crc(buffer, uint16_t(total));
    return total;
}

int msg_make_tags(uint16_t word1, uint16_t word2, const uint8_t *tags, uint16_t count,
                  uint8_t exponent, uint8_t *buffer, uint16_t bufferLength)
{
    if (!tags)
        return MSG_ERR_NO_SOURCE;
    if (count > MSG_MAX_TAGS)
        return MSG_ERR_TOO_LONG;
    const int total = msg_request_length(MSG_FUNC_TAGS, MSG_TAGS_BLOCK, exponent);
    if (!fits(total, buffer, bufferLength))
        return MSG_ERR_BUFFER;
    startRequest(total, MSG_TAGS_BLOCK, MSG_FUNC_TAGS, exponent, 0, buffer);
    uint8_t *block = msg_data(buffer);
    // The 64-byte block holds 8 marker bytes, two u16 words at offsets 8 and 10, and bytes 12 to
    // 15 left zero by the earlier memset. The tags start at offset 16, and the limit of 48 fills
    // the block exactly.
    std::memcpy(block, "FIRMWARE", 8);
    putU16(block + 8, word1);
    putU16(block + 10, word2);
    if (count)
        std::memcpy(block + 16, tags, count);
    msg_set_crc(buffer, uint16_t(total));
    return total;
}

int msg_make_response(int function, int fault, uint32_t address, const uint8_t *data,
                      uint16_t length, uint8_t exponent, uint8_t *buffer, uint16_t bufferLength)
{
    const int total = msg_response_length(function, fault, length, exponent);
    if (total < 0)
        return total;
    // Only a counted answer grows with its data; every other response has
    // its fixed size, and data beyond it would overwrite the CRC.
    if (length > MSG_MAX_DATA || MSG_HEADER_SIZE + length + MSG_CRC_SIZE > total)
        return MSG_ERR_TOO_LONG;
    if (!fits(total, buffer, bufferLength))
        return MSG_ERR_BUFFER;
    if (length && !data)
        return MSG_ERR_NO_SOURCE;
    std::memset(buffer, 0, size_t(total));
    msg_set_header(1, length, function, fault, exponent, address, buffer);
    if (length)
        std::memcpy(msg_data(buffer), data, length);
    msg_set_crc(buffer, uint16_t(total));
    return total;
}

int msg_parse_response(const uint8_t *frame, uint16_t length)
{
    if (!frame)
        return MSG_ERR_BUFFER;
    if (length < MSG_MIN_FRAME)
        return MSG_ERR_TOO_SHORT;
    // Checks are ordered from cheapest to costliest, so a short or mislabelled frame is rejected
    // before its header fields are trusted to size anything.
    if ((frame[0] & 0x3F) != 0x3F)
        return MSG_ERR_MARKER;
    if (!msg_is_response(frame))
        return MSG_ERR_DIRECTION;

    const int function = msg_function(frame);
    const int fault = msg_is_fault(frame);
    const int dataLength = msg_data_length(frame);
    const int expected = msg_response_length(function, fault, dataLength,
                                             uint8_t(msg_alignment(frame)));
    if (expected < 0)
        return expected;
    // Extra bytes beyond the expected length are allowed and left unexamined.
    if (int(length) < expected)
        return MSG_ERR_INCOMPLETE;

    int required = -1; // -1: the field is not examined
    if (fault) {
        required = 1;
    } else {
        switch (function) {
        case MSG_FUNC_FIRMWARE_ID: required = 5; break;
        case MSG_FUNC_WRITE: required = 2; break;
        case MSG_FUNC_VERIFY: required = 3; break;
        case MSG_FUNC_GET_INFO: required = 64; break;
        default: break;
        }
    }
    // Fixed-size answers must also carry the exact data length; a block answer is sized by its own
    // field, so it is left unchecked here.
    if (required >= 0 && dataLength != required)
        return MSG_ERR_DATA_LENGTH;

    // The CRC covers only the expected length, not the received length, so trailing bytes cannot
    // change the result.
    if (msg_check_crc(frame, uint16_t(expected)) < 0)
        return MSG_ERR_CRC;
    return expected;
}
