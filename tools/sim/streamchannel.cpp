/*
 * Models one serial line into the device: writes queue as Arrival records that start after the
 * bytes still on the line, and doDeliver hands over every byte whose byte time has passed, then
 * arms the delivery alarm for the next moment worth waking. Each hand-over restarts the silence
 * alarm that ends a message. Replies on this channel leave through the pacer, and doReset swaps
 * the device channel for a fresh one.
 */
#include "streamchannel.h"

#include "bootloaderdevice.h"

StreamChannel::StreamChannel(BootloaderDevice *device, const LinePacer::Settings &line,
                             int silenceTime, QObject *parent)
    : QObject(parent), m_device(device), m_channel(device->openChannel()),
      m_silenceNs(qint64(silenceTime) * 1000000), m_byteNs(line.byteNs()), m_pacer(line)
{
    connect(&m_deliveryAlarm, &LineAlarm::timeout, this, &StreamChannel::doDeliver);
    connect(&m_silenceAlarm, &LineAlarm::timeout, this, &StreamChannel::onSilence);
    connect(m_device, &BootloaderDevice::channelReplyReady, this, &StreamChannel::onReplyReady);
    connect(&m_pacer, &LinePacer::bytesPaced, this, &StreamChannel::bytesToSend);
}

StreamChannel::~StreamChannel()
{
    m_device->closeChannel(m_channel);
}

void StreamChannel::onBytesReceived(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    const qint64 now = LineAlarm::now();
    if (m_byteNs <= 0) {
        handOver(bytes, now);
        return;
    }
    // The peer wrote them at once; the line brings them in one after another,
    // after whatever is still on its way.
    Arrival arrival;
    arrival.bytes = bytes;
    // A write made while earlier bytes are still queued starts after them. At 1000 ns per byte,
    // with the line free at now+5000, ten bytes written now are in from now+5000 to now+15000.
    arrival.start = qMax(now, m_inLineFreeAt);
    m_inLineFreeAt = arrival.start + bytes.size() * m_byteNs;
    m_arriving.append(arrival);
    // An armed alarm already points at a moment before any of these new bytes, so only an idle
    // line needs a delivery pass now.
    if (!m_deliveryAlarm.isActive())
        doDeliver();
}

void StreamChannel::doDeliver()
{
    const qint64 now = LineAlarm::now();
    // Everything that is in by now, in one piece.
    QByteArray in;
    qint64 lastArrival = 0;
    while (!m_arriving.isEmpty()) {
        const Arrival &front = m_arriving.first();
        // Only whole byte times count: 3.5 byte times since start gives 3 bytes due, capped at the
        // arrival's size.
        const int due = int(qMin<qint64>(front.bytes.size(), (now - front.start) / m_byteNs));
        if (due > m_arrivedInFront) {
            in += front.bytes.mid(m_arrivedInFront, due - m_arrivedInFront);
            // The silence is measured from when the last byte was complete on the line, not from
            // now.
            lastArrival = front.start + due * m_byteNs;
            m_arrivedInFront = due;
        }
        if (due < front.bytes.size())
            break;
        m_arriving.removeFirst();
        m_arrivedInFront = 0;
    }
    if (!in.isEmpty())
        handOver(in, lastArrival);
    if (m_arriving.isEmpty())
        return;

    // Wake exactly when the next request the device can find is complete, or
    // else when the last byte on its way is in: in between the device has
    // nothing to act on.
    QByteArray rest = m_arriving.first().bytes.mid(m_arrivedInFront);
    for (int i = 1; i < m_arriving.size(); ++i)
        rest += m_arriving.at(i).bytes;
    int wanted = m_device->bytesToCompleteFrameOn(m_channel, rest);
    // Zero or less means no complete frame is in sight, so the wake-up waits for every byte on its
    // way.
    if (wanted <= 0)
        wanted = rest.size();
    // The wanted count starts at the front's first unhandled byte. The walk turns it into an
    // arrival and a time: a front of 10 with 4 handed over and 3 wanted wakes at start plus 7 byte
    // times.
    int index = m_arrivedInFront + wanted;
    for (const Arrival &arrival : qAsConst(m_arriving)) {
        if (index <= arrival.bytes.size()) {
            m_deliveryAlarm.startAt(arrival.start + index * m_byteNs);
            return;
        }
        index -= arrival.bytes.size();
    }
}

void StreamChannel::handOver(const QByteArray &bytes, qint64 lastArrival)
{
    m_silenceAlarm.startAt(lastArrival + m_silenceNs);
    m_device->receiveOn(m_channel, bytes);
}

void StreamChannel::doReset()
{
    m_arriving.clear();
    m_arrivedInFront = 0;
    m_inLineFreeAt = 0;
    m_deliveryAlarm.stop();
    m_silenceAlarm.stop();
    m_pacer.clear();
    m_device->closeChannel(m_channel);
    m_channel = m_device->openChannel();
}

void StreamChannel::onReplyReady(int channel, const QByteArray &reply)
{
    if (channel == m_channel)
        m_pacer.send(reply);
}

void StreamChannel::onSilence()
{
    m_device->endOfMessageOn(m_channel);
}
