#include "portsettings.h"

PortKind parsePortName(const QString &portName, QString &host, quint16 &port, quint16 &localPort)
{
    // A path is a device of this machine whatever it holds: by-path names
    // such as pci-0000:00:14.0-usb-0:1:1.0-port0 are full of colons.
    if (portName.startsWith(QLatin1Char('/')))
        return PortKind::Serial;
    const int colon = portName.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return PortKind::Serial;

    QString hostText = portName.left(colon);
    const int open = hostText.indexOf(QLatin1Char('['));
    const int close = hostText.indexOf(QLatin1Char(']'));
    if (open >= 0 && close >= 0 && open < close)
        hostText = hostText.mid(open + 1, close - open - 1);
    host = hostText;

    const QString rest = portName.mid(colon + 1);
    const int parenOpen = rest.indexOf(QLatin1Char('('));
    const int parenClose = rest.indexOf(QLatin1Char(')'));
    // Numbers keep their low 16 bits, as a converter's port field would.
    port = static_cast<quint16>((parenOpen < 0 ? rest : rest.left(parenOpen)).toUInt());
    if (parenOpen >= 0 && parenClose >= 0 && parenOpen < parenClose) {
        localPort = static_cast<quint16>(rest.mid(parenOpen + 1, parenClose - parenOpen - 1).toUInt());
        return PortKind::Udp;
    }
    return PortKind::Tcp;
}
