// The console session's state: QuickEdit off for the run and back on every
// way out (Ctrl+C included), the computer kept awake while work runs, and
// the end of the process that undoes both.
#include "console_session.h"

#include "log.h"
#include "platform.h"

#include <atomic>

namespace {

enum class ModeSwitch {
    NOT_TRIED,
    CANNOT_BE_READ,
    NO_QUICK_EDIT,
    REFUSED,
    SWITCHED_OFF,
    PUT_BACK,
};

ModeSwitch mode_switch = ModeSwitch::NOT_TRIED;
unsigned earlier_mode = 0;
unsigned quick_edit_off_mode = 0;
bool has_interrupt_handler = false;
// Read by the interrupt handler, which runs on a thread of its own. Set
// before the switch and cleared only after the mode is back: a Ctrl+C in
// between then puts back a mode that may already be in place, which does no
// harm, where the other order would leave QuickEdit off.
std::atomic<bool> mode_to_put_back{false};

// Only the console mode: the log's line buffer and the program's other
// state belong to the thread the interrupt comes in the middle of.
void put_back_mode_on_interrupt() {
    if (mode_to_put_back.exchange(false)) {
        set_console_input_mode(earlier_mode);
    }
}

} // namespace

void switch_off_quick_edit() {
    mode_to_put_back = false;
    if (!get_console_input_mode(&earlier_mode)) {
        mode_switch = ModeSwitch::CANNOT_BE_READ;
        return;
    }
    if ((earlier_mode & QUICK_EDIT_MODE) == 0) {
        mode_switch = ModeSwitch::NO_QUICK_EDIT;
        return;
    }
    quick_edit_off_mode = (earlier_mode | EXTENDED_FLAGS) & ~QUICK_EDIT_MODE;
    // The handler and its flag come before the switch.
    has_interrupt_handler = set_interrupt_handler(put_back_mode_on_interrupt);
    mode_to_put_back = true;
    if (!set_console_input_mode(quick_edit_off_mode)) {
        mode_to_put_back = false;
        mode_switch = ModeSwitch::REFUSED;
        return;
    }
    mode_switch = ModeSwitch::SWITCHED_OFF;
}

void log_quick_edit_switch() {
    switch (mode_switch) {
    case ModeSwitch::NOT_TRIED:
    case ModeSwitch::PUT_BACK:
        break;
    case ModeSwitch::CANNOT_BE_READ:
        log_line("console input mode: cannot be read, left alone");
        break;
    case ModeSwitch::NO_QUICK_EDIT:
        log_line("console input mode 0x%x: no QuickEdit, left alone", earlier_mode);
        break;
    case ModeSwitch::REFUSED:
        log_line("console input mode 0x%x: QuickEdit cannot be switched off", earlier_mode);
        break;
    case ModeSwitch::SWITCHED_OFF:
        log_line("console input mode 0x%x: QuickEdit off (0x%x) for the run", earlier_mode,
                 quick_edit_off_mode);
        if (!has_interrupt_handler) {
            log_line("console input mode: no handler for Ctrl+C, which would leave it off");
        }
        break;
    }
}

void put_back_console_mode() {
    if (mode_switch != ModeSwitch::SWITCHED_OFF) {
        return;
    }
    mode_switch = ModeSwitch::PUT_BACK;
    bool put_back = set_console_input_mode(earlier_mode);
    mode_to_put_back = false;
    log_line("console input mode 0x%x: %s", earlier_mode,
             put_back ? "put back" : "cannot be put back");
}

void keep_computer_awake() {
    bool was_awake = false;
    if (!keep_system_awake(true, &was_awake)) {
        log_line("computer cannot be kept awake");
    } else if (!was_awake) {
        log_line("computer kept awake: no sleep for want of input");
    }
}

void let_computer_sleep() {
    bool was_awake = false;
    if (!keep_system_awake(false, &was_awake)) {
        log_line("computer cannot be let sleep again");
    } else if (was_awake) {
        log_line("computer may sleep again");
    }
}

void end_process(int status) {
    let_computer_sleep();
    put_back_console_mode();
    log_line("exit status %d", status);
    exit_process(status);
}
