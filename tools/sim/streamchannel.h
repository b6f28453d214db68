#pragma once

#include "linepacer.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

class BootloaderDevice;

// One byte stream into the device, as a serial line carries it: the device
// sees a message boundary after a short line silence, and its replies leave
// through the line emulation.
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
    void onSilence();

private:
    BootloaderDevice *m_device;
    int m_channel;
    int m_silenceTime;
    LinePacer m_pacer;
    QTimer m_silenceTimer;
};
