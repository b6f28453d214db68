#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

// What a radar device holds when it leaves the factory, and the commands its
// running firmware understands: the simulator's "--radar" device.
namespace RadarFactory {

// The firmware id of the hardware information record.
constexpr int hardwareRecordId = 8;

// A factory image for every firmware id that the updater's recipes know
// (0 to 8): images 0 to 7 with their own program info trailer, image 8 the
// hardware information record.
QMap<int, QByteArray> images();

// The record of image 8: its text, zero bytes up to 24 bytes.
QByteArray hardwareRecord();

// The two free commands with which the running firmware (of the one or the
// other FreeRTOS variant) restarts the device, as the bytes on the line.
QList<QByteArray> restartCommands();

} // namespace RadarFactory
