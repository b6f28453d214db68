#include "ptyfrontend.h"

#include "streamchannel.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {
// How often a hung-up master looks for a new client on the slave side.
const int kHangupPoll = 20;
}

PtyFrontEnd::PtyFrontEnd(BootloaderDevice *device, const LinePacer::Settings &line,
                         int silenceTime, QObject *parent)
    : QObject(parent), m_stream(new StreamChannel(device, line, silenceTime, this))
{
    connect(m_stream, &StreamChannel::bytesToSend, this, &PtyFrontEnd::onBytesToSend);
    m_hangupTimer.setInterval(kHangupPoll);
    connect(&m_hangupTimer, &QTimer::timeout, this, &PtyFrontEnd::doCheckHangup);
}

PtyFrontEnd::~PtyFrontEnd()
{
    removeLink();
    delete m_notifier;
    if (m_master >= 0)
        ::close(m_master);
}

bool PtyFrontEnd::start(const QString &linkPath)
{
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
        m_error = QStringLiteral("cannot create a pseudo-terminal: %1")
                      .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Raw mode set on the master is what the slave side sees: no echo, no
    // line editing, no translation of the frame bytes.
    termios tio;
    if (::tcgetattr(m_master, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(m_master, TCSANOW, &tio);
    }
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    m_slavePath = QString::fromLocal8Bit(::ptsname(m_master));

    if (!linkPath.isEmpty()) {
        const QByteArray path = QFile::encodeName(linkPath);
        struct stat st;
        if (::lstat(path.constData(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                m_error = QStringLiteral("%1 exists and is not a symbolic link; not replacing it")
                              .arg(linkPath);
                return false;
            }
            if (::unlink(path.constData()) != 0) {
                m_error = QStringLiteral("cannot replace %1: %2")
                              .arg(linkPath, QString::fromLocal8Bit(std::strerror(errno)));
                return false;
            }
        }
        if (::symlink(QFile::encodeName(m_slavePath).constData(), path.constData()) != 0) {
            m_error = QStringLiteral("cannot link %1: %2")
                          .arg(linkPath, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        m_linkPath = linkPath;
    }

    m_notifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &PtyFrontEnd::onReadable);
    return true;
}

void PtyFrontEnd::onReadable()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0) {
            m_stream->onBytesReceived(QByteArray(buffer, int(n)));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // EIO: the last client closed the slave side.
        enterHangup();
        return;
    }
}

void PtyFrontEnd::enterHangup()
{
    // The master reports a hang-up for as long as no one has the slave open;
    // watching it would spin, so look again on a timer instead.
    m_isHungUp = true;
    m_notifier->setEnabled(false);
    m_stream->doReset();
    flushSlaveInput();
    m_hangupTimer.start();
}

bool PtyFrontEnd::isHungUp() const
{
    pollfd p{m_master, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
}

void PtyFrontEnd::doCheckHangup()
{
    if (isHungUp())
        return;
    m_hangupTimer.stop();
    m_isHungUp = false;
    m_notifier->setEnabled(true);
    onReadable();
}

void PtyFrontEnd::flushSlaveInput()
{
    // Replies the last client left unread would otherwise greet the next one.
    const int fd = ::open(QFile::encodeName(m_slavePath).constData(),
                          O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::tcflush(fd, TCIFLUSH);
        ::close(fd);
    }
}

void PtyFrontEnd::onBytesToSend(const QByteArray &bytes)
{
    if (m_master < 0 || m_isHungUp)
        return;
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(m_master, p, size_t(left));
        if (n > 0) {
            p += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full line buffer means the client is not reading: the rest is lost
        // as it would be on a real line.
        return;
    }
}

void PtyFrontEnd::removeLink()
{
    if (m_linkPath.isEmpty())
        return;
    // Only our own link: someone may have replaced it meanwhile.
    const QByteArray path = QFile::encodeName(m_linkPath);
    char target[4096];
    const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
    if (n > 0 && QByteArray(target, int(n)) == QFile::encodeName(m_slavePath))
        ::unlink(path.constData());
    m_linkPath.clear();
}
