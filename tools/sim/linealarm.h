#pragma once

#include <QObject>
#include <QTimer>

class QSocketNotifier;

// A one-shot alarm at a time of the monotonic clock, good to the
// microsecond: bytes on a 115200 baud line are 87 µs apart, and a QTimer
// only counts whole milliseconds. Falls back to a QTimer (rounded up, so
// never early) when no timer descriptor can be had.
class LineAlarm : public QObject
{
    Q_OBJECT

public:
    explicit LineAlarm(QObject *parent = nullptr);
    ~LineAlarm() override;

    // Now on the monotonic clock, in nanoseconds.
    static qint64 now();

    void startAt(qint64 ns);
    void stop();
    bool isActive() const { return m_isActive; }

signals:
    void timeout();

private slots:
    void onActivated();

private:
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_fallback;
    bool m_isActive = false;
};
