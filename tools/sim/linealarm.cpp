/*
 * Arms a one-shot alarm at an absolute monotonic time through a timerfd watched by a
 * QSocketNotifier, or through a precise single-shot QTimer when no descriptor can be created. Both
 * paths end in onActivated, which emits timeout only while m_isActive is set, so a stop() that
 * comes first suppresses the signal.
 */
#include "linealarm.h"

#include <QSocketNotifier>

#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

LineAlarm::LineAlarm(QObject *parent) : QObject(parent)
{
    m_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd >= 0) {
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &LineAlarm::onActivated);
    } else {
        m_fallback.setSingleShot(true);
        m_fallback.setTimerType(Qt::PreciseTimer);
        connect(&m_fallback, &QTimer::timeout, this, &LineAlarm::onActivated);
    }
}

LineAlarm::~LineAlarm()
{
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

qint64 LineAlarm::now()
{
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void LineAlarm::startAt(qint64 ns)
{
    m_isActive = true;
    if (m_fd < 0) {
        const qint64 wait = ns - now();
        // Rounds the wait up to whole milliseconds so the fallback never fires early: a wait of
        // 1200000 ns gives (1200000 + 999999) / 1000000 = 2 ms, and a past time gives 0.
        m_fallback.start(int(qMax<qint64>(0, (wait + 999999) / 1000000)));
        return;
    }
    // A zero time would disarm the descriptor; a time in the past fires at once.
    ns = qMax<qint64>(ns, 1);
    itimerspec when {};
    when.it_value.tv_sec = time_t(ns / 1000000000);
    when.it_value.tv_nsec = long(ns % 1000000000);
    ::timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &when, nullptr);
}

void LineAlarm::stop()
{
    m_isActive = false;
    if (m_fd < 0) {
        m_fallback.stop();
        return;
    }
    itimerspec when {};
    ::timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &when, nullptr);
    quint64 expirations = 0;
    // The descriptor is non-blocking, so this loop ends once no count is left; draining it keeps a
    // queued activation from finding an expiration to read.
    while (::read(m_fd, &expirations, sizeof expirations) > 0) {
    }
}

void LineAlarm::onActivated()
{
    if (m_fd >= 0) {
        quint64 expirations = 0;
        if (::read(m_fd, &expirations, sizeof expirations) <= 0)
            return;
    }
    if (!m_isActive)
        return;
    m_isActive = false;
    emit timeout();
}
