// GLib 2.74 keeps the list nodes of a replaced library in its slice
// allocator for the life of the process (some 175 MB after a library of a
// million tracks); with G_SLICE=always-malloc they are malloc's, which gives
// them back. GLib reads the variable as its libraries load, before main.
#pragma once

// Starts the program again with G_SLICE=always-malloc, once, and on the
// second start takes the variable out of the environment again, so that
// what the program starts gets the environment as it was. A G_SLICE of the
// user's own is left as it is. Call it first thing in main.
void AllocateGLibListsWithMalloc(char** argv);
