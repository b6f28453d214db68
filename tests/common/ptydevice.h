#pragma once

// A device played by the test on the master side of a pseudo-terminal; the
// programs under test open the slave side as their serial port.

#include <QByteArray>
#include <QObject>
#include <QRandomGenerator>
#include <QString>
#include <QTimer>

#include <fcntl.h>
#include <functional>
#include <vector>
#include <stdlib.h>
#include <unistd.h>

namespace wrentest {

class PtyDevice : public QObject
{
public:
    QString portName;
    QByteArray received;
    // Called with everything received so far; returns the bytes to answer.
    std::function<QByteArray(const QByteArray &)> respond;

    PtyDevice()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return;
        portName = QString::fromLocal8Bit(::ptsname(master));
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        connect(&poll, &QTimer::timeout, this, [this] { onPoll(); });
        poll.start(2);
    }
    ~PtyDevice() override
    {
        if (master >= 0)
            ::close(master);
    }
    bool isOpen() const { return !portName.isEmpty(); }
    // From now on the device sends random bytes without a pause, as fast as
    // the terminal takes them.
    void startFlooding() { isFlooding = true; }
    qint64 floodedBytes() const { return flooded; }
    void write(const QByteArray &bytes)
    {
        (void)::write(master, bytes.constData(), size_t(bytes.size()));
    }

private:
    void onPoll()
    {
        char buffer[4096];
        bool isNew = false;
        for (;;) {
            // EIO while no one holds the terminal side, EAGAIN when drained.
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            received.append(buffer, int(n));
            isNew = true;
        }
        if (isNew && respond) {
            const QByteArray answer = respond(received);
            if (!answer.isEmpty())
                write(answer);
        }
        if (isFlooding)
            flood();
    }

    void flood()
    {
        static const std::vector<char> noise = [] {
            std::vector<char> bytes(4096);
            QRandomGenerator random(7);
            for (char &c : bytes)
                c = char(random.bounded(256));
            return bytes;
        }();
        // Until the terminal is full, at most a MiB a pass.
        for (int i = 0; i < 256; ++i) {
            const ssize_t n = ::write(master, noise.data(), noise.size());
            if (n <= 0)
                break;
            flooded += n;
        }
    }

    int master = -1;
    QTimer poll;
    bool isFlooding = false;
    qint64 flooded = 0;
};

} // namespace wrentest
