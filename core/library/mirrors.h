#pragma once

#include "base/portalsettings.h"

#include <QList>
#include <QString>
#include <QStringList>

// The servers a launcher may fetch from, in the order they are asked: the
// configured url and port first, then each base URL of [web] mirrors.
namespace Mirrors {

struct Server
{
    QString base; // base text, joined with a path by RequestRules::JoinUrl
    int port = 80;
    // For the program log: the base text with its port.
    QString label() const;
};

// The mirrors value: base URLs separated by commas, blanks around them
// ignored, each with its port in the URL when it is not the scheme's
// default (80 for http, 443 for https). Entries that are not http:// or
// https:// URLs with a host are left out and listed in *rejected.
QList<Server> Parse(const QString& text, QStringList* rejected = nullptr);

// url/port of the settings, then the mirrors; entries equal to an earlier
// one are left out.
QList<Server> FromSettings(const PortalSettings& settings, QStringList* rejected = nullptr);

} // namespace Mirrors
