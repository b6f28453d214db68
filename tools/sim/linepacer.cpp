#include "linepacer.h"

#include <QRegularExpression>

namespace {
// Slices of a long piece leave at least this far apart.
const qint64 kSliceNs = 2000000;
}

qint64 LinePacer::Settings::byteNs() const
{
    return baudRate > 0 ? qint64(bitsPerByte) * 1000000000 / baudRate : 0;
}

int LinePacer::bitsPerByte(const QString &format)
{
    static const QRegularExpression pattern(QStringLiteral("^([5-8])([NEOMS])([12])$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = pattern.match(format);
    if (!m.hasMatch())
        return 0;
    const bool hasParity = m.captured(2).compare(QLatin1String("N"), Qt::CaseInsensitive) != 0;
    return 1 + m.captured(1).toInt() + (hasParity ? 1 : 0) + m.captured(3).toInt();
}

LinePacer::LinePacer(const Settings &settings, QObject *parent)
    : QObject(parent), m_settings(settings)
{
    connect(&m_alarm, &LineAlarm::timeout, this, &LinePacer::doPump);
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
    if (!m_alarm.isActive())
        doPump();
}

void LinePacer::clear()
{
    m_pieces.clear();
    m_pieceStart = -1;
    m_pieceSent = 0;
    m_alarm.stop();
}

void LinePacer::doPump()
{
    const qint64 byteNs = m_settings.byteNs();
    while (!m_pieces.isEmpty()) {
        const qint64 now = LineAlarm::now();
        if (m_pieceStart < 0) {
            if (now < m_lineFreeAt) {
                m_alarm.startAt(m_lineFreeAt);
                return;
            }
            // An idle line starts the piece now; a busy one right after the
            // last bit of what went before.
            m_pieceStart = qMax(now, m_lineFreeAt);
            m_pieceSent = 0;
        }
        const Piece &piece = m_pieces.first();
        const int size = piece.bytes.size();
        // Bytes whose last bit has left by now.
        const int due = byteNs > 0 ? int(qMin<qint64>(size, (now - m_pieceStart) / byteNs)) : size;
        if (due > m_pieceSent) {
            const QByteArray slice = piece.bytes.mid(m_pieceSent, due - m_pieceSent);
            m_pieceSent = due;
            if (due == size) {
                m_lineFreeAt = m_pieceStart + size * byteNs + qint64(piece.gapAfter) * 1000000;
                m_pieces.removeFirst();
                m_pieceStart = -1;
            }
            emit bytesPaced(slice);
            continue;
        }
        // The next slice when its first byte is due and a slice time has
        // passed, the last byte exactly when it is due.
        const qint64 nextByte = m_pieceStart + (m_pieceSent + 1) * byteNs;
        const qint64 lastByte = m_pieceStart + size * byteNs;
        m_alarm.startAt(qMin(lastByte, qMax(nextByte, now + kSliceNs)));
        return;
    }
}
