/*
 * Turns a host string into one address. A literal address is used as it stands, with no lookup,
 * and a name is resolved through QHostInfo.
 */
#include "hostlookup.h"

#include <QHostInfo>

bool lookUpHostAddress(const QString &host, QHostAddress *address, QString *error)
{
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        *address = literal;
        return true;
    }
    const QHostInfo info = QHostInfo::fromName(host);
    const QList<QHostAddress> addresses = info.addresses();
    if (info.error() != QHostInfo::NoError || addresses.isEmpty()) {
        const QString reason = info.error() != QHostInfo::NoError ? info.errorString()
                                                                  : QStringLiteral("No address");
        *error = QStringLiteral("Host name \"%1\" cannot be resolved: %2").arg(host, reason);
        return false;
    }
    *address = addresses.first();
    for (const QHostAddress &candidate : addresses) {
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
            *address = candidate;
            break;
        }
    }
    return true;
}
