#pragma once

#include "portsettings.h"

// Every fixed time of the uploader, in ms. The program keeps these values;
// tests shorten them in-process, per engine (WrenUploaderSerial::setTimeLimits).
struct WrenTimeLimits
{
    // The run.
    int pollInterval = 25;        // poll tick
    int endingPause = 250;        // pause before ending, and before finish()
    int closeAllowance = 3250;    // time the close step gets after a failure
    int resumeDelay = 5000;       // pause before a resumed run
    int inactivityLimit = 80000;  // no step start and no message sent

    // The handling parameter sets "boot", "main" and "long" as they stand for
    // a local serial port without extended time-outs.
    HandlingParameters bootParameters{false, true, 10, 100, 1000, 0, 100};
    HandlingParameters mainParameters{false, true, 10, 200, 3000, 0, 100};
    HandlingParameters longParameters{false, true, 10, 200, 60000, 0, 100};
    // What each step x of the extend-timeouts multiplier changes in every
    // set: silence times (x + 1) and rx time-out + x * extendRxStep; a
    // converter on the network adds its latency and buffering on top:
    // (x + 1) * networkSilence and (x + 1) * networkRxTimeout.
    int extendRxStep = 100;
    int networkSilence = 50;
    int networkRxTimeout = 500;

    // The remote serial port server. A message travels with the applied
    // set's tx time-out plus remoteTxMargin for the write confirmation, and
    // that plus the set's rx time-out for the answer; before any set was
    // applied, with remoteInitialTimeout for both.
    int remoteTxMargin = 2000;
    int remoteInitialTimeout = 80000;
    int remoteCommandTimeout = 10000;   // connect, usage type, open, handling parameters
    int remoteCloseTimeout = 3000;      // the close at the end of the run

    // Connecting to a converter: in TCP mode, and every other kind.
    int tcpConnectTimeout = 5000;
    int connectTimeout = 10000;

    // After a failure the close step gets closeAllowance before the next
    // tick ends the run. The remote close blocks for up to its own limit
    // while events go on, so it must end within that allowance: else the tick
    // would end or restart the run in the middle of the close.
    constexpr bool isConsistent() const { return closeAllowance > remoteCloseTimeout; }
};

static_assert(WrenTimeLimits().isConsistent(),
              "the close allowance must exceed the remote close limit");
