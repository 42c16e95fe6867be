// Who sent a client request: the connection it came on and how the logs name
// it. Carried with the request from the client server through the channel
// worker and the equipment link to its answer.
#pragma once

#include <QString>

struct TClientIdentity {
    // The id given to the connection when it was accepted; never reused
    // while the server runs. 0: no id is known (the connection is found by
    // its address and port), or the request is the server's own.
    quint64 ConnectionId = 0;
    QString UserName;
    QString ClientIp; // empty for the server's own requests
    int ClientPort = 0;
};
