#pragma once

// Frames of the boot loader protocol: a 6-byte header, the data, zero padding
// to the frame's alignment and a CRC-16/MODBUS, all little-endian.
// Free functions on caller-owned buffers: no state, no allocation, no logging.
// Failures are negative return values (MSG_ERR_*).

#include <cstdint>

enum MsgError {
    MSG_ERR_NO_SOURCE = -1,      // data or tags pointer missing
    MSG_ERR_BUFFER = -2,         // buffer missing or shorter than the frame
    MSG_ERR_TOO_SHORT = -3,      // fewer than 8 bytes received
    MSG_ERR_TOO_LONG = -4,       // data over 511 bytes, tags over 48 bytes
    MSG_ERR_INCOMPLETE = -5,     // fewer bytes than the header implies
    MSG_ERR_MARKER = -6,         // marker bits not all ones
    MSG_ERR_DIRECTION = -7,      // a request where a response was expected
    MSG_ERR_FUNCTION = -8,       // function code above 9
    MSG_ERR_DATA_LENGTH = -9,    // length field does not fit the function
    MSG_ERR_CRC = -10            // CRC mismatch
};

// Function codes. 1 and 7 are known only by their frame lengths.
enum MsgFunction {
    MSG_FUNC_ENTER_BOOT = 0,
    MSG_FUNC_FIRMWARE_ID = 2,    // id u8 and size u32, both ways
    MSG_FUNC_BLOCK = 3,          // counted request; the answer is that many bytes
    MSG_FUNC_WRITE = 4,          // a data block at the address; answered with its count u16
    MSG_FUNC_VERIFY = 5,         // answered with id u8 and the stored image's CRC u16
    MSG_FUNC_GET_INFO = 6,       // answered with a 64-byte "PROGINFO" record
    MSG_FUNC_RESTART = 8,
    MSG_FUNC_TAGS = 9            // a 64-byte tags block
};

enum {
    MSG_HEADER_SIZE = 6,
    MSG_CRC_SIZE = 2,
    MSG_MIN_FRAME = 8,
    MSG_MAX_DATA = 511,
    MSG_TAGS_BLOCK = 64,
    MSG_MAX_TAGS = 48,
    MSG_MAX_FUNCTION = 9
};

// CRC-16/MODBUS: reflected polynomial 0x8005, no final xor. 0 for a missing
// pointer or a zero count.
unsigned msg_crc16(const uint8_t *data, uint32_t length);
unsigned msg_crc16_seeded(const uint8_t *data, uint32_t length, unsigned start);
unsigned msg_crc16_words16(const uint16_t *words, uint32_t count);
unsigned msg_crc16_words16_seeded(const uint16_t *words, uint32_t count, unsigned start);
unsigned msg_crc16_words32(const uint32_t *words, uint32_t count);
unsigned msg_crc16_words32_seeded(const uint32_t *words, uint32_t count, unsigned start);

// Lengths. The exponent is used modulo 32 in shifts.
int msg_round_up(int value, uint8_t exponent);
int msg_request_length(int function, int dataLength, uint8_t exponent);
int msg_response_length(int function, int fault, int dataLength, uint8_t exponent);

// Header fields, unchecked.
uint32_t msg_address(const uint8_t *frame);
int msg_data_length(const uint8_t *frame);
int msg_function(const uint8_t *frame);
int msg_alignment(const uint8_t *frame);
int msg_is_response(const uint8_t *frame);
int msg_is_fault(const uint8_t *frame);
const uint8_t *msg_data(const uint8_t *frame);
uint8_t *msg_data(uint8_t *frame);

int msg_set_header(int direction, int dataLength, int function, int fault, uint8_t exponent,
                   uint32_t address, uint8_t *frame);
int msg_set_data(const uint8_t *data, uint8_t *frame, uint16_t length);
int msg_clear(uint16_t length, uint8_t *buffer, uint16_t bufferLength);
void msg_set_crc(uint8_t *frame, uint16_t length);
int msg_check_crc(const uint8_t *frame, uint16_t length);

// Builders: return the padded frame length or an error code.
int msg_make_request(int function, uint32_t address, uint8_t exponent, uint8_t *buffer,
                     uint16_t bufferLength);
int msg_make_firmware_id(uint8_t id, uint32_t size, uint8_t exponent, uint8_t *buffer,
                         uint16_t bufferLength);
int msg_make_block_request(uint32_t address, uint16_t count, uint8_t exponent, uint8_t *buffer,
                           uint16_t bufferLength);
int msg_make_write(uint32_t address, const uint8_t *data, uint16_t length, uint8_t exponent,
                   uint8_t *buffer, uint16_t bufferLength);
int msg_make_tags(uint16_t word1, uint16_t word2, const uint8_t *tags, uint16_t count,
                  uint8_t exponent, uint8_t *buffer, uint16_t bufferLength);

// The device's side: a response to `function` carrying `length` data bytes
// (with `fault` set, the fault code byte), padded to the length the parser
// expects. Errors: -8 function above 9; -4 data longer than that response
// holds; -2 buffer; -1 data missing.
int msg_make_response(int function, int fault, uint32_t address, const uint8_t *data,
                      uint16_t length, uint8_t exponent, uint8_t *buffer, uint16_t bufferLength);

// Checks a received response; returns its expected (padded) length or an
// error code. Bytes beyond that length are ignored.
int msg_parse_response(const uint8_t *frame, uint16_t length);
