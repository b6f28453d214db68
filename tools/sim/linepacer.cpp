#include "linepacer.h"

namespace {
// A serial byte is a start bit, eight data bits and a stop bit.
const int kBitsPerByte = 10;
const int kTick = 2; // ms between slices at a paced rate
}

LinePacer::LinePacer(const Settings &settings, QObject *parent)
    : QObject(parent), m_settings(settings)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &LinePacer::doPump);
    m_clock.start();
}

void LinePacer::send(const QByteArray &reply)
{
    QByteArray bytes = QByteArray(qMax(0, m_settings.leadingZeros), 0) + reply;
    if (bytes.isEmpty())
        return;
    const int size = m_settings.splitSize > 0 ? m_settings.splitSize : bytes.size();
    for (int pos = 0; pos < bytes.size(); pos += size) {
        Piece piece;
        piece.bytes = bytes.mid(pos, size);
        piece.gapAfter = pos + size < bytes.size() ? qMax(0, m_settings.splitGap) : 0;
        m_pieces.append(piece);
    }
    if (!m_timer.isActive())
        doPump();
}

void LinePacer::clear()
{
    m_pieces.clear();
    m_pieceStart = -1;
    m_pieceSent = 0;
    m_timer.stop();
}

void LinePacer::doPump()
{
    while (!m_pieces.isEmpty()) {
        const qint64 now = m_clock.elapsed();
        if (now < m_holdUntil) {
            m_timer.start(int(m_holdUntil - now));
            return;
        }
        Piece &piece = m_pieces.first();
        if (m_settings.baudRate <= 0) {
            const Piece done = m_pieces.takeFirst();
            m_holdUntil = now + done.gapAfter;
            emit bytesPaced(done.bytes);
            continue;
        }
        if (m_pieceStart < 0) {
            m_pieceStart = now;
            m_pieceSent = 0;
        }
        // Bytes whose last bit has left by now.
        const qint64 due = (now - m_pieceStart) * m_settings.baudRate / (1000 * kBitsPerByte);
        const int count = int(qMin<qint64>(due - m_pieceSent, piece.bytes.size() - m_pieceSent));
        if (count > 0) {
            const QByteArray slice = piece.bytes.mid(m_pieceSent, count);
            m_pieceSent += count;
            if (m_pieceSent == piece.bytes.size()) {
                m_holdUntil = now + piece.gapAfter;
                m_pieces.removeFirst();
                m_pieceStart = -1;
            }
            emit bytesPaced(slice);
            continue;
        }
        m_timer.start(kTick);
        return;
    }
}
