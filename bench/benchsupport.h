#pragma once

// What both benchmarks measure in the uploader's own lines.

#include "wrentestsupport.h"

#include <QByteArray>
#include <QString>

#include <cstdio>

// One row of the benchmark report: scripts/bench gathers the lines that
// start with "row" from every benchmark into one table.
inline void benchRow(const QString &measure, const QString &figure, const QString &target, bool met)
{
    std::printf("row\t%s\t%s\t%s\t%s\n", qPrintable(measure), qPrintable(figure), qPrintable(target),
                met ? "yes" : "NO");
    std::fflush(stdout);
}

// Milliseconds from the first progress line of the transfer to the "Done."
// after its last fragment, by the lines' own time stamps; *fragments counts
// the progress lines.
inline double transferMs(const QByteArray &output, int *fragments)
{
    double first = -1;
    double done = -1;
    bool isSending = false;
    *fragments = 0;
    for (const QByteArray &raw : output.split('\n')) {
        wrentest::LogLine line;
        if (!wrentest::parseLogLine(QString::fromUtf8(raw), &line))
            continue;
        const double ms = line.time.msecsSinceStartOfDay();
        if (line.text.startsWith(QLatin1String("Sending data from address"))) {
            first = first < 0 ? ms : first;
            ++*fragments;
            isSending = true;
        } else if (isSending && line.text == QLatin1String("Done.")) {
            done = ms;
            isSending = false;
        }
    }
    return done - first;
}
