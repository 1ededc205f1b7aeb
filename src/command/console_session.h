// The console session's state for the run: QuickEdit switched off and put
// back, Ctrl+C that puts it back too, whether the computer is kept awake,
// and the process's end that undoes both.
#pragma once

// In the Windows console a click starts a selection, and the program then
// stops at its next line of output until the selection ends: a prompt seems
// to need two keys, a download or a flash seems hung. So QuickEdit is off
// from the first console step until the program ends, and the earlier mode
// is put back on every way out (end_process() and the end of main). A mode
// that cannot be read or set, or that shows no QuickEdit, is left alone:
// what is not known cannot be put back. Ctrl+C and Ctrl+Break still end the
// program at once, but put the mode back first: a command window the user
// started it from would otherwise keep QuickEdit off until it is closed.
void switch_off_quick_edit();
// What switch_off_quick_edit() did, for the log, which opens after it.
void log_quick_edit_switch();
void put_back_console_mode();

// A computer that goes to sleep stops USB and the network in the middle of
// a flash or a download. So while the file check fetches and while a flash
// runs it does not sleep for want of input (the display may still turn
// off), and never while a prompt waits for the user: a window left at a
// prompt must not keep a laptop awake for days. Either may be called again:
// the log only says when the state changes.
void keep_computer_awake();
void let_computer_sleep();

// Lets the computer sleep again, puts the console mode back, writes the
// exit status to the log, then ends the process with it.
[[noreturn]] void end_process(int status);
