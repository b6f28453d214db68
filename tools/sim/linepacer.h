#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

// Emulates the device's serial line on the way out: replies leave at the
// line's byte rate, optionally in pieces with pauses between them and with
// zero bytes in front, as slow or sloppy devices send them.
class LinePacer : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        int baudRate = 0;       // 0: as fast as the transport takes it
        int splitSize = 0;      // bytes per piece; 0: whole replies
        int splitGap = 0;       // ms between the pieces of one reply
        int leadingZeros = 0;   // zero bytes sent before each reply
    };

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
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_holdUntil = 0;     // end of a gap, on m_clock
    qint64 m_pieceStart = -1;   // when the front piece began to leave
    int m_pieceSent = 0;
};
