// Environment settings as the module reads them: on a thread attached to the
// interpreter, before a call hands its work to other threads, and in a way that
// no writer of the environment can race.
//
// With the interpreter's global lock, os.environ changes the C library's table
// of variables while holding that lock, so a read of the table that holds it
// cannot meet such a change. A free-threaded interpreter has no such lock and
// its os.environ writes the table while other threads run: there the settings
// are read from os.environ itself, whose mapping orders its readers and writers.
// Each read sees the environment as it is then, so a change of a setting
// applies from the next call on.
#pragma once

#include <optional>
#include <string>

namespace kesra::binding {

// The text of environment variable `name` (ASCII), nullopt when unset. The
// calling thread must be attached to the interpreter. An interpreter error on
// the way is thrown as `fail_with_python_error` throws it.
std::optional<std::string> read_setting(const char* name);

// Reads the backtrace setting for the reports of internal failures that happen
// while the calling thread is detached from the interpreter or on its pool's
// workers, which cannot read it safely themselves. The calling thread must be
// attached; run before the call's work is handed off.
void refresh_backtrace_setting();

// Installs the report's backtrace choice: on a thread attached to the
// interpreter, the setting as it is then; on any other thread, as the last
// refresh read it. Run by the module's execution step, which also refreshes.
void install_backtrace_choice();

}  // namespace kesra::binding
