// Reading the uploader's console lines: typed log messages, progress with the
// offset reached, and the firmware information the device reports.

#include "firmwareupdater.h"

using namespace FirmwareRecipes;

void FirmwareUpdater::onProcessReadyStdOut()
{
    readChannel(UploaderOutputReader::StdOut);
}

void FirmwareUpdater::onProcessReadyStdErr()
{
    readChannel(UploaderOutputReader::StdErr);
}

void FirmwareUpdater::readChannel(UploaderOutputReader::Channel channel)
{
    auto *process = qobject_cast<QProcess *>(sender());
    if (!process)
        return;
    handleOutput(channel, channel == UploaderOutputReader::StdOut ? process->readAllStandardOutput()
                                                                  : process->readAllStandardError());
}

void FirmwareUpdater::handleOutput(UploaderOutputReader::Channel channel, const QByteArray &bytes)
{
    if (!isStartLogged)
        onProcessStarted();
    for (const QString &line : outputReader.read(channel, bytes))
        handleOutputLine(line);
}

// The child has ended: what it wrote last, without a line feed, is its last line.
void FirmwareUpdater::handleRemainingOutput()
{
    if (auto *process = qobject_cast<QProcess *>(sender())) {
        const QByteArray out = process->readAllStandardOutput();
        if (!out.isEmpty())
            handleOutput(UploaderOutputReader::StdOut, out);
        const QByteArray err = process->readAllStandardError();
        if (!err.isEmpty())
            handleOutput(UploaderOutputReader::StdErr, err);
    }
    for (auto channel : {UploaderOutputReader::StdOut, UploaderOutputReader::StdErr}) {
        for (const QString &line : outputReader.readRest(channel))
            handleOutputLine(line);
    }
}

void FirmwareUpdater::handleOutputLine(const QString &text)
{
    const UploaderOutputReader::Line line = UploaderOutputReader::interpret(text, currentFirmware);
    if (line.isDropped)
        return;
    if (line.hasInfo)
        emit firmwareInfoReceived(currentFirmware, line.info);
    if (line.hasProgress) {
        if (line.hasOffset) {
            resumeFirmware = currentFirmware;
            resumeOffset = line.offset;
        }
        // The running step counts among the steps left.
        emit workingProgress(line.percent * 0.8 + 10.0, steps.size() + 1);
    }
    if (line.hasInfo || line.hasProgress)
        progressSeen = true;
    emit logMessage(QStringLiteral("| ") + line.text, line.type);
}
