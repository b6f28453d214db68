#include "streamchannel.h"

#include "bootloaderdevice.h"

StreamChannel::StreamChannel(BootloaderDevice *device, const LinePacer::Settings &line,
                             int silenceTime, QObject *parent)
    : QObject(parent), m_device(device), m_channel(device->openChannel()),
      m_silenceTime(silenceTime), m_pacer(line)
{
    m_silenceTimer.setSingleShot(true);
    m_silenceTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_silenceTimer, &QTimer::timeout, this, &StreamChannel::onSilence);
    connect(m_device, &BootloaderDevice::channelReplyReady, this, &StreamChannel::onReplyReady);
    connect(&m_pacer, &LinePacer::bytesPaced, this, &StreamChannel::bytesToSend);
}

StreamChannel::~StreamChannel()
{
    m_device->closeChannel(m_channel);
}

void StreamChannel::onBytesReceived(const QByteArray &bytes)
{
    m_device->receiveOn(m_channel, bytes);
    m_silenceTimer.start(m_silenceTime);
}

void StreamChannel::doReset()
{
    m_silenceTimer.stop();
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
