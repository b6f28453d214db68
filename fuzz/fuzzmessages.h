#pragma once

// The WebSocket messages a fuzz input stands for: each message is a type
// byte (its top bit set for a binary message, else text), a 16-bit length,
// low byte first, and as many bytes as the length and the input allow.

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>

struct FuzzMessage
{
    bool isBinary = false;
    QByteArray bytes;
};

inline QList<FuzzMessage> fuzzMessages(const uint8_t *data, size_t size)
{
    QList<FuzzMessage> messages;
    size_t at = 0;
    while (at + 3 <= size) {
        FuzzMessage message;
        message.isBinary = (data[at] & 0x80) != 0;
        size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        if (length > size - at)
            length = size - at;
        message.bytes = QByteArray(reinterpret_cast<const char *>(data + at), int(length));
        at += length;
        messages << message;
    }
    return messages;
}
