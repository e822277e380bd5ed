#pragma once
// What an embedded Python script writes on its standard streams, and the
// tracebacks of its errors, leave through the printer (base/Printer.h),
// masked as every message of the run is: a script never writes to the
// process's standard streams itself.
//
// Every function here runs with the interpreter lock held and the
// sub-interpreter concerned current.

namespace zelkorin {

// Makes sys.stdout and sys.stderr (and sys.__stdout__, sys.__stderr__) of
// the current interpreter text streams whose every write goes to
// printOutputText and printMessageText, encoded as UTF-8 (characters that
// cannot be encoded: surrogateescape on standard output, backslashreplace
// on standard error, as Python's own streams). False, with a Python error
// pending, when a step fails.
bool routeStandardStreams();

// Prints the pending Python error with its traceback as the interpreter
// would ("Traceback (most recent call last): ..."), through the printer,
// whatever the script made of sys.stderr; clears it. Nothing without one.
void printPendingError();

}  // namespace zelkorin
