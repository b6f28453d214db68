#pragma once

#include "linealarm.h"

#include <QByteArray>
#include <QList>
#include <QObject>

// Emulates the device's serial line on the way out: replies leave at the
// line's byte rate, optionally in pieces with pauses between them and with
// zero bytes in front, as slow or sloppy devices send them. Each byte leaves
// when its last bit would have left, to the microsecond; a long piece
// trickles out in slices a few milliseconds apart.
class LinePacer : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        int baudRate = 0;       // 0: as fast as the transport takes it
        int bitsPerByte = 10;   // start bit, data bits, parity bit, stop bits
        int splitSize = 0;      // bytes per piece; 0: whole replies
        int splitGap = 0;       // ms between the pieces of one reply
        int leadingZeros = 0;   // zero bytes sent before each reply

        bool isPaced() const { return baudRate > 0; }
        // Time one byte takes on the line.
        qint64 byteNs() const;
    };

    // Bits a byte takes in a frame format such as "8N1", "7E2" or "8O1"
    // (data bits 5 to 8; parity N, E, O, M or S; stop bits 1 or 2); 0 for
    // anything else.
    static int bitsPerByte(const QString &format);

    explicit LinePacer(const Settings &settings, QObject *parent = nullptr);

    bool isIdle() const { return m_pieces.isEmpty(); }

public slots:
    void send(const QByteArray &reply);
    // Forgets what has not left yet (the peer went away).
    void clear();

signals:
    // Bytes to write to the transport now.
    void bytesPaced(const QByteArray &bytes);

private:
    struct Piece
    {
        QByteArray bytes;
        int gapAfter = 0;
    };

    void doPump();

    Settings m_settings;
    QList<Piece> m_pieces;
    LineAlarm m_alarm;
    qint64 m_lineFreeAt = 0;    // when the line may carry the next piece
    qint64 m_pieceStart = -1;   // when the front piece began to leave
    int m_pieceSent = 0;
};
