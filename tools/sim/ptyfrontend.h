#pragma once

#include "linepacer.h"

#include <QObject>
#include <QString>
#include <QTimer>

class BootloaderDevice;
class QSocketNotifier;
class StreamChannel;

// A device on a serial line, stood in for by a pseudo-terminal: clients
// open the slave side (or the symbolic link made to it) like a serial port.
class PtyFrontEnd : public QObject
{
    Q_OBJECT

public:
    PtyFrontEnd(BootloaderDevice *device, const LinePacer::Settings &line, int silenceTime,
                QObject *parent = nullptr);
    ~PtyFrontEnd() override;

    // linkPath may be empty; an existing symbolic link there is replaced,
    // anything else there is left alone and start() fails.
    bool start(const QString &linkPath);
    QString errorString() const { return m_error; }
    QString slavePath() const { return m_slavePath; }
    QString linkPath() const { return m_linkPath; }

private slots:
    void onReadable();
    void onBytesToSend(const QByteArray &bytes);
    void doCheckHangup();

private:
    bool isHungUp() const;
    void enterHangup();
    void flushSlaveInput();
    void removeLink();

    StreamChannel *m_stream;
    int m_master = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_hangupTimer;
    bool m_isHungUp = false;
    QString m_slavePath;
    QString m_linkPath;
    QString m_error;
};
