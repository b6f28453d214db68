#pragma once

// Fixtures of the standalone updater's tests: running the program as a user
// does, from a folder of its own, and the rows it is expected to print.

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace wrentest {

struct UpdaterRun
{
    bool isFinished = false;
    int exitCode = -1;
    QStringList lines;   // standard output, line by line
    QByteArray err;
    qint64 elapsedMs = 0;
};

inline UpdaterRun runStandaloneUpdater(const QString &program, const QStringList &args,
                                       const QString &workingDirectory, int timeoutMs = 180000)
{
    UpdaterRun run;
    QProcess process;
    process.setWorkingDirectory(workingDirectory);
    QElapsedTimer clock;
    clock.start();
    process.start(program, args);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(10000);
    } else {
        run.isFinished = process.exitStatus() == QProcess::NormalExit;
        run.exitCode = process.exitCode();
    }
    run.elapsedMs = clock.elapsed();
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    run.lines = out.split(QLatin1Char('\n'));
    if (!run.lines.isEmpty() && run.lines.constLast().isEmpty())
        run.lines.removeLast();
    run.err = process.readAllStandardError();
    return run;
}

const QString updaterBanner = QStringLiteral("lumen9-firmware-standalone-updater is working...");
const QString updaterSucceeded = QStringLiteral("Firmware updating finished.");

// A row with a star bar: "[*]MA [*****      ...]" or "RADAR [****  ...]".
inline QString barRow(const QString &head, int bar)
{
    return head + QStringLiteral(" [") + QString(bar, QLatin1Char('*')) + QString(50 - bar, QLatin1Char(' '))
           + QLatin1Char(']');
}

const QString resetWorkingRow = barRow(QStringLiteral("RESET"), 0);
const QString resetDoneRow = QStringLiteral("RESET [                       DONE                       ]");
const QString resetFailedRow = QStringLiteral("RESET [                      FAILED                      ]");

// The rows of a getting-info work of nine steps as its steps begin.
inline QStringList radarProgressRows()
{
    QStringList rows;
    for (int bar : {0, 5, 11, 16, 22, 27, 33, 38, 44})
        rows << barRow(QStringLiteral("RADAR"), bar);
    return rows;
}

inline QString failedRow(const QString &tagAndLabel)
{
    return tagAndLabel + QStringLiteral(" [                      FAILED                      ]");
}

} // namespace wrentest
