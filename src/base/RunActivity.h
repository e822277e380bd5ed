#pragma once
// What the run is doing, thread by thread, for the one failure that cannot
// say it itself: an allocation that fails. Work records itself where it
// starts (a RunActivity: "opening Pileupcall", "running Pileupcall on
// chr1:1-50000"), and an allocation that an option sizes declares the option
// where it happens (a MemorySizedBy: "--ploidy 32"); both are scopes on a
// stack of the thread's own, copied into fixed buffers, so that reading
// them needs no memory.
//
// The one door for a failed allocation: operator new's failures (the new
// handler that installOutOfMemoryReport sets) and every allocation the code
// checks itself (a malloc or posix_memalign that returned nothing:
// throwOutOfMemory) throw OutOfMemory, a std::bad_alloc whose what() names
// the work and the option from the scopes that were open where the
// allocation failed: "Out of memory while running Pileupcall on
// chr1:1-50000 (allocating what --ploidy 32 sizes)". The run's failure
// printers print what(); the OutOfMemory test names any `std::bad_alloc`
// thrown elsewhere under src/.
#include <cstddef>
#include <exception>
#include <new>

// One piece of work on this thread, for the life of the object: `what`
// ("opening", "running") and, when given, the name it works on and a
// detail ("Pileupcall", "chr1:1-50000"), shown as "what name on detail".
// Texts longer than the buffer are cut. Scopes nest; the innermost come last
// in the description.
class RunActivity {
public:
    explicit RunActivity(const char* what, const char* name = nullptr, const char* detail = nullptr);
    ~RunActivity();
    RunActivity(const RunActivity&) = delete;
    RunActivity& operator=(const RunActivity&) = delete;

private:
    int depth_;
    int uncaught_;
};

// An allocation sized by an option, for the life of the object: the option
// as the user writes it ("--ploidy") and the value it was given.
class MemorySizedBy {
public:
    MemorySizedBy(const char* option, long long value);
    MemorySizedBy(const char* option, const char* value);
    ~MemorySizedBy();
    MemorySizedBy(const MemorySizedBy&) = delete;
    MemorySizedBy& operator=(const MemorySizedBy&) = delete;

private:
    int depth_;
    int uncaught_;
};

// A failed allocation, with what the run was doing where it failed.
class OutOfMemory : public std::bad_alloc {
public:
    // Takes the description of this thread's open scopes now.
    OutOfMemory();
    const char* what() const noexcept override { return text_; }

private:
    char text_[640];
};

// Throws OutOfMemory: for code that finds an allocation of its own failed.
[[noreturn]] void throwOutOfMemory();

// Writes into `out` (NUL-terminated, cut to `size`) "Out of memory" and,
// from this thread's open scopes, " while A, B (allocating what --OPTION
// VALUE sizes)"; when an exception has already left the scopes (an
// allocation failure seen by a catch outside them), the scopes it left.
// Needs no memory; the length written.
size_t describeOutOfMemory(char* out, size_t size);

// The message of a failure that is an allocation's: an OutOfMemory's own
// text, the description above for any other std::bad_alloc, else null;
// the scopes the failure left are forgotten.
// Call it inside the catch that handles `e`; `buffer` holds the text.
const char* allocationFailureText(const std::exception& e, char* buffer, size_t size);

// Sets the new handler that makes operator new's failures OutOfMemory. In a
// build with AddressSanitizer, whose operator new ends the process itself
// on a failed allocation, its end prints this thread's open scopes
// ("The run ended while ...") and takes the run's files back first.
void installOutOfMemoryReport();
