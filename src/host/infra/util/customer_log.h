// The customer log: what the user of the program sees.
//
// Every message is formatted once, printf-style, and written to
//  - the console (errors with "ERROR: " and warnings with "WARNING: " on
//    standard error, information on standard output),
//  - once customer_logger_init(dir) has run, one of dir/Errors.log,
//    dir/Warnings.log, dir/Info.log behind the tag
//    "<UTC %FT%TZ> thread <kernel tid> ",
//  - the run log (VardexRunLog), with the tag.
// Callers pass their own text ending in "\n"; nothing is added. URL
// credentials and signature/token query values are masked everywhere, and
// control bytes other than line ends and tabs (an ESC or BEL in a sheet cell
// or a path) are written as "\xHH". The format
// is always a literal written by us: outside text (sample names, paths) goes
// in as an argument of "%s", never as the format (the compiler checks this).
//
// Threading: the writers may be called from any thread; each destination
// receives a line in one write. customer_logger_init and
// customer_logger_deinit run while no other thread writes. Every failure
// (double init, a file that cannot be created, a failed write or close) is
// raised as Assertion.
#pragma once

// Console stream of clog(): 0 standard output, any other value standard error.
enum clog_channel { CLOG_CHANNEL_STDOUT = 0, CLOG_CHANNEL_WARNING = 1, CLOG_CHANNEL_ERROR = 2 };

// Opens the three log files in dir (mode "w", never through a symbolic
// link standing at their paths); fails with the assertion
// "CLOG == 0" when already open, "fptr" when a file cannot be created.
void customer_logger_init(const char* dir);
// Closes the files; does nothing when not open.
void customer_logger_deinit();

void clog_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// As clog_error; returns the whole composed line (tag included), allocated
// with malloc: the caller releases it with free().
char* clog_error_str(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes nothing; returns a constant empty text (not to be released).
const char* clog_error_str();
void clog_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void clog_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Continues a clog_info line: info file and standard output, no tag.
void clog_info_continued(const char* format, ...) __attribute__((format(printf, 1, 2)));
void clog(clog_channel channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The customer assertion: writes "ERROR: Assertion failed in <unit> line
// <line> -- <condition> -- " and then, when a detail is given, "ERROR: " and
// the detail (printf-style) through the error log, records both texts as the
// crash reason and raises Assertion with them. Without a detail only the head
// is written.
[[noreturn]] void clog_assert_fail_(const char* unit, int line, const char* condition);
[[noreturn]] void clog_assert_fail_(const char* unit, int line, const char* condition, const char* format,
                                    ...) __attribute__((format(printf, 4, 5)));

// The customer assertion form with the unit and line given as fixed constants
// of the checking site (as VARDEX_ASSERT_AT): messages users see name a unit
// that does not change when code moves between files or folders.
#define CLOG_ASSERT_AT(unit, line, cond, ...)                               \
  do {                                                                      \
    if (!(cond)) ::clog_assert_fail_((unit), (line), #cond, ##__VA_ARGS__); \
  } while (0)

// The same form naming the source file and line of the check.
#define CLOG_ASSERT(cond, ...) CLOG_ASSERT_AT(__FILE__, __LINE__, cond, ##__VA_ARGS__)
