#pragma once

#include <QHostAddress>
#include <QString>

// The address of a converter or UDP peer given by name ("localhost", a DNS
// name) or as a literal address, looked up once before the port opens. A
// name with IPv4 and IPv6 addresses gives its first IPv4 address: the UDP
// sockets talk IPv4, and converters are IPv4 devices. Blocks for the lookup.
// False, with a text that names the host, when it does not resolve.
bool lookUpHostAddress(const QString &host, QHostAddress *address, QString *error);
