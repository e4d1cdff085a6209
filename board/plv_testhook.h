// Test hook of the board program, for running many requests in one process
// (fuzzing). Not for the program itself.
#pragma once

// Puts the board program's per-process state back as a fresh process has
// it: the banner comment not yet written, no database open. Use together
// with the toolkit's _hResetForTest.
void _plvResetForTest();
