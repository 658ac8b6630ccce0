// The interactive release check that the command-line program runs before its command.
#pragma once

namespace kelvarin::updater {

// Looks for a newer release when the program runs interactively. Never fails its caller and never
// ends the process; its own problems are printed as warnings.
void check_for_update();

}  // namespace kelvarin::updater
