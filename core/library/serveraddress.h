#pragma once

#include <QString>

// What the player types as the game server's address, turned into what the
// settings file keeps: the address without a port (start-up takes the port
// from its own key and puts it on every request) and that port apart. A
// bare host gets http:// in front, as a browser would add it.
namespace ServerAddress {

struct Entered
{
    enum class Problem
    {
        None,
        Empty,       // nothing typed
        NotHttp,     // a scheme other than http:// or https://
        NoHost,      // the scheme and nothing to ask
        PortInvalid, // ":" followed by something that is no port
    };
    Problem problem = Problem::None;
    QString url;              // scheme, host and any path; no port
    int port = -1;            // the port written in the address; -1 when none
    bool schemeAdded = false; // http:// was put in front
    bool https = false;
};

Entered FromTyped(const QString& typed);

// The words for a problem, naming what was typed.
QString ProblemText(const Entered& entered, const QString& typed);

} // namespace ServerAddress
