#pragma once

// Drops the messages of the toolkit that tell a player, or a script reading
// an unattended run's output, nothing about the run; every other message
// goes where it went before. Called once, before the application object.
void DropToolkitNoise();
