#pragma once

#include <QString>

// Rules for the names kel_publish writes into the library. Every uuid,
// nickname and file path becomes a folder or file on the player's disk and
// (except the uuid) part of a URL the launcher composes by joining texts, so
// only names that survive both unchanged are published.
namespace NameRules {

// Empty when name can be one folder name on every platform the launcher
// runs on and in a URL path; otherwise the reason, e.g. `contains "/"`.
QString FolderNameProblem(const QString& name);

// Empty when path ("/" separated, relative) stays inside its folder and
// every component is a plain name; otherwise the reason.
QString RelativePathProblem(const QString& path);

// The client build folder name: client_<platform name>_<major>_<minor>.
QString ClientName(int platform, int major, int minor);

// True when name follows that pattern exactly (lower-case platform name,
// decimal versions without leading zeros); fills the parts.
bool ParseClientName(const QString& name, int* platform, int* major, int* minor);

// Platform code for "windows", "linux" or "mac" (any letter case), else 0.
int PlatformCode(const QString& name);

} // namespace NameRules
