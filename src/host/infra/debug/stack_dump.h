// Stack dumps of the whole process by an external debugger, and of the
// calling thread by the C library's backtrace.
//
// The process-wide stack dump runs "gdb -p <pid> -batch -ex 'thread apply
// all bt'" (/usr/bin/gdb) or, when gdb is absent or fails, "eu-stack -p
// <pid>" (/usr/bin/eu-stack); tools are found at these fixed paths, never
// through PATH, and started without a shell.
//
// dump_pstack_to_log writes one dump into "pstack_<ms>_<pid>.log" of the
// run-log directory, at most once per process and never after
// disable_pstack; dump_pstack streams a dump to a line callback and may run
// any number of times. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

using pstack_line_fn = void (*)(const char* line, void* user);

// Switches dump_pstack_to_log off for the rest of the process.
void disable_pstack();

// Runs the stack tool and calls fn for every output piece of at most 127
// characters (a longer line arrives in several pieces) without its newline;
// a piece that begins with "#" gets two blanks in front.
void dump_pstack(pstack_line_fn fn, void* user);

// Line callback for dump_pstack: writes the line and "\n" to the
// std::ostream that user points to (null is an assertion failure).
void dump_pstack_stream_line_output(const char* line, void* user);

// The once-per-process stack dump into the run-log directory; prints
// "pstack saved to <file>" on success and "Could not generate pstack" when no
// tool produced a dump.
void dump_pstack_to_log();

// The calling thread's stack, at most maxFrames frames below this function,
// demangled, to os and to the system log.
void print_stacktrace(std::ostream& os, uint32_t maxFrames);

// One frame of print_stacktrace from its backtrace_symbols text
// "module(name+offset) [addr]": " module : <demangled name>+offset", or
// " module : name()+offset" when the name does not demangle; a text without
// "(" before "+" is returned whole.
std::string FormatStackFrame(const std::string& symbolText);

// The argument vectors tried, in order, for a dump of process pid.
std::vector<std::vector<std::string>> StackToolCommands(int pid);

// Test seam: when path is not empty, the stack dump runs only "<path> <pid>".
void SetStackToolForTesting(const std::string& path);
