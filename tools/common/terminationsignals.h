#pragma once

// Ends the application's event loop on SIGTERM or SIGINT, so that a tool's
// clean-up (closing a port, removing a link, writing a store) runs in
// ordinary code after exec() returns. The signal handler only writes a byte
// to a socket pair; a socket notifier in the event loop does the rest.
// Call once, with the application object in place; false when the socket
// pair cannot be made (the signals then keep their default action).
bool quitOnTerminationSignals();
