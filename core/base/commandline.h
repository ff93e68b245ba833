#pragma once

#include "base/portalsettings.h"

// Reads the switches after the program name into settings. Returns 0 when
// start-up goes on, 1 when it is to stop: help was asked for, an argument
// was not recognised, or a switch that needs a value came last. Everything
// the user is to see has been printed by then.
int ParseCommandLine(int argc, char* argv[], PortalSettings& settings);

// Prints the usage text on standard output.
void PrintUsage();

// The status an unattended run (-start) ends the program with, for a step
// that ran before the window's event loop: the program then returns it
// instead of entering the loop. 0 until one is asked for.
void RequestExitStatus(int status);
int RequestedExitStatus();
