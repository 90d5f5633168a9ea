#pragma once
// trace-viewer --export FILE.png|FILE.svg [--width W] [--height H] [--from T --to T]
//              [--lane-height H] [--links] TRACE
// renders the diagram with ruler and panel into FILE without a window or a display.

// Runs the export when the arguments ask for one and returns the exit status: 0 written, 1 the
// trace cannot be opened (or yields no process), 2 the arguments are wrong, 3 the file cannot be
// written. Returns -1 when the arguments are not an export (the window starts as usual).
// Must be called before the application object exists: it selects the offscreen platform.
int runHeadlessExport(int argc, char** argv);
