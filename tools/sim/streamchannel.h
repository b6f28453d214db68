#pragma once

#include "linealarm.h"
#include "linepacer.h"

#include <QByteArray>
#include <QList>
#include <QObject>

class BootloaderDevice;

// One byte stream into the device, as a serial line carries it. On a paced
// line a byte reaches the device only when its last bit would have arrived,
// so a request is seen when its last byte is in, not when the peer wrote it;
// the device sees a message boundary after a short line silence, and its
// replies leave through the line emulation.
class StreamChannel : public QObject
{
    Q_OBJECT

public:
    StreamChannel(BootloaderDevice *device, const LinePacer::Settings &line, int silenceTime,
                  QObject *parent = nullptr);
    ~StreamChannel() override;

public slots:
    void onBytesReceived(const QByteArray &bytes);
    // The peer went away: pending input and unsent output are dropped.
    void doReset();

signals:
    // Reply bytes to write to the peer now.
    void bytesToSend(const QByteArray &bytes);

private slots:
    void onReplyReady(int channel, const QByteArray &reply);
    void doDeliver();
    void onSilence();

private:
    // Bytes on their way in; byte i is in at start + (i + 1) byte times.
    struct Arrival
    {
        QByteArray bytes;
        qint64 start = 0;
    };

    void handOver(const QByteArray &bytes, qint64 lastArrival);

    BootloaderDevice *m_device;
    int m_channel;
    qint64 m_silenceNs;
    qint64 m_byteNs;
    LinePacer m_pacer;
    QList<Arrival> m_arriving;
    int m_arrivedInFront = 0;   // bytes of the front arrival handed over
    qint64 m_inLineFreeAt = 0;  // when the last byte on its way in is in
    LineAlarm m_deliveryAlarm;
    LineAlarm m_silenceAlarm;
};
