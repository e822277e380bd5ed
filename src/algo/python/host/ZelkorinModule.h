#pragma once
// The builtin module "zelkorin" that Python scripts see the run through:
// `zelkorin.Context` (run mode, shard, contig, reference, read cache,
// temporary files, read groups) and `zelkorin.Read` (one read of a fetch).
//
// Each sub-interpreter gets its own module object and its own two heap types
// (initBuiltinModule); contexts are made by the host (newContext), never by
// scripts. A `zelkorin.Read` points into the read cache: it is valid until
// its context releases the fetch that made it (releaseFetchedReads after
// every engine step, at the next fetch_reads of a context without a current
// contig, and when the context is freed); afterwards every access raises
// RuntimeError "The read has been purged".
//
// Every function here runs with the interpreter lock held and the caller's
// sub-interpreter current.
#include <cstdint>

struct _object;
struct AlgoContext;

namespace zelkorin {

using PyObjectPtr = _object*;

// The module and its types in one sub-interpreter; new references, dropped by
// releaseBuiltinModule before the sub-interpreter ends.
struct BuiltinModule {
    PyObjectPtr module = nullptr;
    PyObjectPtr contextType = nullptr;
    PyObjectPtr readType = nullptr;
};

// Readies the two types and creates the module (also entered in sys.modules,
// so `import zelkorin` finds it). False, with nothing created, when any step
// fails (the Python error stays pending for the caller to print).
bool initBuiltinModule(BuiltinModule& out);
void releaseBuiltinModule(BuiltinModule& mod);

// A new `zelkorin.Context` over `ctx` (not owned; must outlive the object),
// or null with a Python error pending. With a template context the extension
// and the read-group tuple are taken from it; without one, the read groups
// come from the read cache's input set (when there is a cache).
PyObjectPtr newContext(const BuiltinModule& mod, PyObjectPtr templ, AlgoContext* ctx);

// Releases every read list the context fetched: its reads become purged.
void releaseFetchedReads(PyObjectPtr context);
// Ends a context whose AlgoContext goes away while a script may still hold
// it: its reads are purged and every later use of it raises RuntimeError
// "The context has ended with its engine".
void endContext(PyObjectPtr context);

// The extension (bases before and after a shard) and the advance position
// of a context made by newContext.
void contextExtension(PyObjectPtr context, uint32_t& before, uint32_t& after);
uint32_t contextAdvance(PyObjectPtr context);
void setContextAdvance(PyObjectPtr context, uint32_t position);

}  // namespace zelkorin
