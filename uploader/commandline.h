#pragma once

#include "portsettings.h"

#include <QString>

class QCommandLineParser;
class QCoreApplication;

// Identity shown by --version and --help.
extern const char uploaderApplicationName[];
extern const char uploaderApplicationVersion[];
extern const char uploaderApplicationDescription[];

// Every value the uploader takes from its command line, after defaults and
// range rules have been applied.
struct UploaderOptions
{
    bool printDebug = false;
    QString udpHost;                // empty: no UDP peer
    quint16 udpPort = 0;
    QString rspsUrl;                // empty: no Remote Serial Port Server
    PortSettings portSettings;
    bool isPortNameValid = true;    // false: network form without a usable port
    QString freeCommand;            // hex text, decoded by the engine
    QString fileName;
    quint8 firmwareId = 0;          // 0..255
    quint16 fragmentSize = 32;      // 1..256
    quint8 alignment = 1;           // bytes: 1, 2, 4, ... 128
    quint8 leadingFf = 0;           // 0..32
    quint8 trailingFf = 0;          // 0..32
    int extendTimeouts = 0;         // 0..5
    bool ignoreErrors = false;
    bool getInfo = false;
    bool getInfoOnly = false;
    bool restart = false;
    bool restartOnly = false;
    quint32 resumeOffset = 0;       // checked against the image size later
};

// Sets the application name and version (the application object must exist).
void setUploaderApplicationIdentity();

// Sets the description and adds help, version and the uploader's 23 options,
// in the order of the help listing.
void setUpUploaderParser(QCommandLineParser &parser);

// Processes the command line of the application: help ("-?", "-h",
// "--help", "--help-all"), version and syntax errors end the process here
// with codes 0 and 1.
void processUploaderCommandLine(QCommandLineParser &parser, const QCoreApplication &app);

// Turns the options of a parser that has parsed the command line into values;
// values that are missing, malformed or out of range become their defaults.
UploaderOptions uploaderOptionsFrom(const QCommandLineParser &parser);

// The peer of "host:port"; anything else gives an empty host and port 0.
void parseUdpUrl(const QString &url, QString &host, quint16 &port);

// The port description for a port name and the five serial options (read
// only for a local serial port). *isValid is false for a network name whose
// port (or local port) is zero or missing.
PortSettings portSettingsFrom(const QString &portName, const QString &baudRate,
                              const QString &dataBits, const QString &parity,
                              const QString &stopBits, const QString &flowControl,
                              bool *isValid);
