/*
 * Connects to each of the engine's signals and appends one text line per emission to events, in
 * arrival order, while also filling typed lists (progresses, finishes, infos, logs, stepLabels)
 * for checks that need the values. The spy on workingFinished only gives waitFinished something to
 * block on while the event loop turns; the finishes list, filled by a lambda, decides when waiting
 * stops. Only signals emitted after construction are recorded, so the recorder must exist before
 * the work starts.
 */
#pragma once

// Records everything an updater engine reports, in the order it comes, and
// waits for the end of its works.

#include "firmwareupdater.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSignalSpy>
#include <QStringList>

namespace wrentest {

class WorkRecorder : public QObject
{
public:
    struct Finish
    {
        int result = -1;
        int failType = -1;
        QString message;
    };

    explicit WorkRecorder(FirmwareUpdater *engine) : updater(engine), finishedSpy(engine, &FirmwareUpdater::workingFinished)
    {
        connect(engine, &FirmwareUpdater::workModeChanged, this, [this](int mode, int steps) {
            events << QStringLiteral("mode %1 %2").arg(mode).arg(steps);
            // Mode 0 records no labels, so stepLabels holds one entry per non-zero mode
            // announcement, read from stepList() at that moment.
            if (mode != 0) {
                QStringList labels;
                // Each step is a pair whose first member is the label; labels join with single
                // spaces.
                for (const auto &step : updater->stepList())
                    labels << step.first;
                stepLabels << labels.join(QLatin1Char(' '));
            }
        });
        connect(engine, &FirmwareUpdater::workingProgress, this, [this](double progress, int stepsLeft) {
            events << QStringLiteral("progress %1 %2").arg(progress).arg(stepsLeft);
            progresses << qMakePair(progress, stepsLeft);
        });
        connect(engine, &FirmwareUpdater::workingFinished, this, [this](int result, int failType, const QString &message) {
            events << QStringLiteral("finished %1 %2 %3").arg(result).arg(failType).arg(message);
            finishes << Finish{result, failType, message};
        });
        connect(engine, &FirmwareUpdater::firmwareStateChanged, this, [this](int firmware, int state) {
            events << QStringLiteral("state %1 %2").arg(firmware).arg(state);
        });
        connect(engine, &FirmwareUpdater::firmwareInfoReceived, this, [this](int firmware, const QString &info) {
            events << QStringLiteral("info %1 %2").arg(firmware).arg(info);
            infos << QStringLiteral("%1 %2").arg(firmware).arg(info);
        });
        connect(engine, &FirmwareUpdater::logMessage, this, [this](const QString &text, int type) {
            events << QStringLiteral("log %1 %2").arg(type).arg(text);
            logs << qMakePair(text, type);
        });
        connect(engine, &FirmwareUpdater::stashLogMessages, this,
                [this](int type) { events << QStringLiteral("stash %1").arg(type); });
        connect(engine, &FirmwareUpdater::clearLog, this, [this] { events << QStringLiteral("clear"); });
    }

    // Waits until `count` works have finished since the recorder was made.
    bool waitFinished(int count = 1, int timeoutMs = 60000)
    {
        QElapsedTimer clock;
        clock.start();
        // The spy's slot and this recorder's lambda both run during the same emission, so finishes
        // has grown by the time wait returns.
        while (finishes.size() < count && clock.elapsed() < timeoutMs)
            finishedSpy.wait(int(qMax<qint64>(1, timeoutMs - clock.elapsed())));
        // Counts every finish since construction: after two works, waitFinished(2) is true at once
        // and waitFinished(3) waits.
        return finishes.size() >= count;
    }

    // Log texts of one type, in order.
    QStringList logTexts(int type) const
    {
        QStringList texts;
        for (const auto &log : logs) {
            if (log.second == type)
                texts << log.first;
        }
        return texts;
    }

    // The events that start with one of the prefixes, in order.
    QStringList eventsOf(const QStringList &prefixes) const
    {
        QStringList selected;
        for (const QString &event : events) {
            for (const QString &prefix : prefixes) {
                if (event.startsWith(prefix)) {
                    selected << event;
                    // An event matching several prefixes is kept only once.
                    break;
                }
            }
        }
        return selected;
    }

    FirmwareUpdater *updater;
    QSignalSpy finishedSpy;
    QStringList events;
    QStringList stepLabels;   // labels of stepList() while each work's mode was announced
    QList<QPair<double, int>> progresses;
    QList<Finish> finishes;
    QStringList infos;
    QList<QPair<QString, int>> logs;
};

} // namespace wrentest
