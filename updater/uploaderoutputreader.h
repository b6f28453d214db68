#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QTextCodec;

// Cuts the uploader's two output channels into lines and tells what each
// line says. It keeps no other state than the unfinished last piece of each
// channel, so the engine's signals stay in the engine.
class UploaderOutputReader
{
public:
    enum Channel { StdOut = 0, StdErr = 1 };

    // What one console line of the uploader says.
    struct Line
    {
        bool isDropped = false;     // the uploader's date banner
        int type = 0;               // log type: 0-6 the level words, 7 information, 11 progress
        QString text;               // from the level word on, as logged after "| "
        bool hasProgress = false;
        double percent = 0;         // of the image sent, when hasProgress
        bool hasOffset = false;
        int offset = 0;             // the fragment's address, 0 when it does not fit
        bool hasInfo = false;
        QString info;               // the device's information of the firmware asked for
    };

    explicit UploaderOutputReader(QTextCodec *codec);

    // Forgets the unfinished pieces (a new child).
    void clear();
    // The complete lines that these bytes finish on their channel, decoded,
    // without carriage returns, empty lines left out.
    QStringList read(Channel channel, const QByteArray &bytes);
    // What is left of a channel once the child has ended, as its last line.
    QStringList readRest(Channel channel);

    static Line interpret(const QString &line, int firmware);

private:
    QStringList split(const QByteArray &bytes) const;

    QTextCodec *codec;
    QByteArray pending[2];
};
