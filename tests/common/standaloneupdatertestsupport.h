#pragma once

// Fixtures of the standalone updater's tests: running the program as a user
// does, from a folder of its own, and the rows it is expected to print.

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cmath>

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

// The hardware record row of the simulated radar.
const QString radarRow = QStringLiteral("RADAR [             Vexor-57.01 0203 000045              ]");

// The rows from the start to the end of the getting-info work.
inline QStringList rowsBeforeUpdate()
{
    return QStringList{updaterBanner, resetWorkingRow, resetDoneRow} + radarProgressRows() + QStringList{radarRow};
}

// One image of an update, as the test writes it into files/.
struct RecipeImage
{
    QString path;        // in files/
    int firmware;
    QString label;
    int bodySize;        // a multiple of 256: fragments of 256 bytes
    bool hasHeader;
    QString info;
    QByteArray file;     // the image file, once made

    // The seed of its body; each firmware has a body of its own.
    quint32 seed() const { return quint32(firmware * 7 + 1); }
};

// One image of every firmware of recipe 5, in the folders the updater
// searches first.
inline QList<RecipeImage> recipeImages()
{
    return {
        {"freertos-tavrin/freertos-main.bin", 1, "MA", 2048, true, "freertos 2.4.1", {}},
        {"nmc-new/core0.bin", 2, "N0", 1024, true, "core0 3.1", {}},
        {"nmc-new/core1.bin", 3, "N1", 1024, false, "core1 3.1", {}},
        {"initnm.bin", 4, "NS", 512, false, "initnm 1.2", {}},
        {"loaders-any/core0.entry", 6, "E0", 256, false, "core0 entry 3.1", {}},
        {"core1.entry", 7, "E1", 768, true, "core1 entry 3.1", {}},
    };
}

// The update rows of one image: its bar at every fragment's progress line.
inline QStringList imageRows(const RecipeImage &image)
{
    QStringList rows{barRow("[*]" + image.label, 0)};
    const int fragments = image.bodySize / 256;
    for (int k = 0; k < fragments; ++k) {
        // The uploader's percentage has two decimals; the engine maps it onto
        // 10 to 90, the row shows half of that.
        const double percent = QString::number(100.0 * k / fragments, 'f', 2).toDouble();
        rows << barRow("[*]" + image.label, int(std::floor((percent * 0.8 + 10.0) * 0.5)));
    }
    rows << barRow("[V]" + image.label, 50);
    return rows;
}

// Every row of an update that succeeds.
inline QStringList wholeUpdateRows(const QList<RecipeImage> &images)
{
    QStringList rows = rowsBeforeUpdate();
    for (const RecipeImage &image : images)
        rows << imageRows(image);
    return rows << resetWorkingRow << resetDoneRow << updaterSucceeded;
}

// The simulator's account of an image the update stored and verified.
inline QString updatedAccount(const RecipeImage &image, quint16 fileCrc)
{
    return QStringLiteral("stored firmware %1: %2 bytes, crc 0x%3, verified, updated, info \"%4\"")
        .arg(image.firmware)
        .arg(image.bodySize)
        .arg(fileCrc, 4, 16, QLatin1Char('0'))
        .arg(image.info);
}

} // namespace wrentest
