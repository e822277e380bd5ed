// The types behind `zelkorin.Context` and `zelkorin.Read`. Python values are
// made from the executable's bytes as latin-1 text, so any byte survives the
// round trip; coordinates are 0-based and ranges half-open.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
// Python.h first: it may set feature macros the C library headers read.

#include "algo/python/host/ZelkorinModule.h"

#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/python/host/PythonStreams.h"
#include "readdata/BamInputSet.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadList.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace zelkorin {

namespace {

using FetchedReads = std::vector<Read*>;

// Reads of the default fetch mask: secondary, QC-failed and duplicate.
constexpr unsigned kDefaultReadMask = 0x704;

// The script's view of one AlgoContext. The pointer ctx is borrowed and becomes null in
// endContext, while the Python object may live on in the script. The type, the read groups and the
// deque are owned and released in contextDealloc. The fields before, after and advance are plain
// values that the script sets and the host reads back through the functions at the end of the
// namespace.
struct ContextObject {
    PyObject_HEAD AlgoContext* ctx;
    uint32_t before;
    uint32_t after;
    uint32_t advance;
    PyObject* readGroups;  // tuple or null
    PyObject* readType;    // the zelkorin.Read type of this sub-interpreter
    // One entry per fetch_reads that returned reads; the reads stay the
    // cache's, the lists are ours.
    std::deque<std::shared_ptr<FetchedReads>>* fetched;
};

// A handle to entry `index` of one fetched list. The list is held weakly, so clearing the
// context's deque ends the handles made from it at once, while the strong reference to the context
// keeps its read groups reachable. The last three fields are null until the matching attribute is
// first read, then keep the Python value made for it.
struct ReadObject {
    PyObject_HEAD ContextObject* context;
    std::weak_ptr<FetchedReads>* list;
    size_t index;
    PyObject* bases;
    PyObject* quals;
    PyObject* blocks;
};

// C++ state that a Python object points to: the object itself lives in the
// interpreter's arenas, which the leak checker does not scan, so the state is
// made a root of its own (an error exit leaves sub-interpreters alive).
template <class T>
T* scannedRoot(T* p) {
#if defined(__SANITIZE_ADDRESS__)
    if (p) __lsan_ignore_object(p);
#endif
    return p;
}

PyObject* latin1(const char* text, Py_ssize_t n) { return PyUnicode_DecodeLatin1(text, n, nullptr); }
PyObject* latin1(const char* text) { return latin1(text, Py_ssize_t(strlen(text))); }

// Runs `work` without the interpreter lock; an exception it throws becomes
// the matching Python error once the lock is back. False then.
template <class F>
bool withoutLock(F&& work) {
    // The message is copied out of the exception, because a Python error can be set only once the
    // lock is held again.
    std::string failure;
    enum { NONE, MEMORY, VALUE, RUNTIME } kind = NONE;
    // The caller must hold the lock. From here to the restore, the work may not touch any Python
    // object or call the Python API.
    PyThreadState* saved = PyEval_SaveThread();
    try {
        work();
    } catch (const std::bad_alloc&) {
        kind = MEMORY;
    } catch (const std::invalid_argument& e) {
        kind = VALUE;
        failure = e.what();
    } catch (const std::exception& e) {
        // The two narrower types derive from std::exception, so this handler has to come after
        // theirs.
        kind = RUNTIME;
        failure = e.what();
    }
    PyEval_RestoreThread(saved);
    switch (kind) {
        case NONE:
            return true;
        case MEMORY:
            PyErr_NoMemory();
            return false;
        case VALUE:
            PyErr_SetString(PyExc_ValueError, failure.c_str());
            return false;
        case RUNTIME:
            PyErr_SetString(PyExc_RuntimeError, failure.c_str());
            return false;
    }
    return false;
}

// A coordinate argument: a Python int from 0 to 2^32 - 1, nothing cut to 32
// bits on the way (2**63-1 must not become a 4 GB range).
bool coordinate(PyObject* value, const char* method, const char* what, unsigned& out) {
    // Python's bool is a subclass of int, so True passes as 1; a float such as 5.0 is refused.
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s: %s must be an integer", method, what);
        return false;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(value);
    // A negative number or one beyond 64 bits sets an OverflowError in the conversion; 4294967296
    // converts and is stopped by the comparison. Both end in the same ValueError.
    if (PyErr_Occurred() || v > 0xFFFFFFFFull) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s: %s is not a position from 0 to 4294967295", method, what);
        return false;
    }
    out = unsigned(v);
    return true;
}

// A range whose end lies below its start would wrap the allocation size.
bool checkRange(const char* method, unsigned start, unsigned end) {
    // Equal ends are allowed and mean an empty range.
    if (end >= start) return true;
    PyErr_Format(PyExc_ValueError, "%s: end %u is below start %u", method, end, start);
    return false;
}

// Both coordinates of a range, checked.
bool readRange(const char* method, PyObject* start, PyObject* end, unsigned& from, unsigned& to) {
    // The checks stop at the first failure, so just one Python error is set, and the outputs may
    // be used only when this returns true.
    return coordinate(start, method, "start", from) && coordinate(end, method, "end", to) &&
           checkRange(method, from, to);
}

// The engine a context served has ended: its AlgoContext, cache and
// reference are gone, so nothing may reach them through a context a script
// kept.
bool liveContext(const ContextObject* c) {
    if (c->ctx) return true;
    PyErr_SetString(PyExc_RuntimeError, "The context has ended with its engine");
    return false;
}

// ---- zelkorin.Context ----

void contextDealloc(PyObject* self) {
    // Also reached from newContext when the deque could not be made; deleting a null pointer does
    // nothing.
    auto* c = reinterpret_cast<ContextObject*>(self);
    // The type is read before the object's memory goes. An instance of a heap type owns a
    // reference to its type, which is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    delete c->fetched;
    Py_XDECREF(c->readGroups);
    Py_XDECREF(c->readType);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* contextAdvanceMethod(PyObject* self, PyObject* args) {
    auto* c = reinterpret_cast<ContextObject*>(self);
    if (!liveContext(c)) return nullptr;
    PyObject* value = nullptr;
    unsigned position = 0;
    if (!PyArg_ParseTuple(args, "O", &value) || !coordinate(value, "advance", "position", position)) return nullptr;
    // This only records the position and moves no cache; the host collects it through
    // contextAdvance. A later call overwrites an earlier one.
    c->advance = position;
    Py_RETURN_NONE;
}

PyObject* contextFetchRef(PyObject* self, PyObject* args) {
    auto* c = reinterpret_cast<ContextObject*>(self);
    if (!liveContext(c)) return nullptr;
    const char* contig = nullptr;
    PyObject *first = nullptr, *last = nullptr;
    unsigned start = 0, end = 0;
    // With a current contig the script passes two arguments, as in fetch_ref(100, 200); without
    // one it names the contig first, as in fetch_ref("chr1", 100, 200).
    if (c->ctx->contig) {
        if (!PyArg_ParseTuple(args, "OO", &first, &last)) return nullptr;
        contig = c->ctx->contig->name;
    } else if (!PyArg_ParseTuple(args, "sOO", &contig, &first, &last)) {
        return nullptr;
    }
    if (!readRange("fetch_ref", first, last, start, end)) return nullptr;
    FastaReference* ref = c->ctx->reference;
    // A run without a reference gives None, which a script can tell from the empty string of an
    // empty range.
    if (!ref) Py_RETURN_NONE;
    // Only the contig's bases are allocated for, whatever range was asked.
    if (const FastaIndex* index = ref->fastaIndex()) {
        auto it = index->entries.find(contig);
        if (it == index->entries.end()) {
            PyErr_Format(PyExc_ValueError, "fetch_ref: the reference has no contig %s", contig);
            return nullptr;
        }
        // For a contig of 1000 bases, 900 to 5000 becomes 900 to 1000, and 2000 to 3000 becomes
        // 1000 to 1000, an empty string. The start is cut after the end, so it cannot pass it.
        end = std::min<unsigned>(end, it->second.length);
        start = std::min(start, end);
    }
    std::string bases;
    int got = 0;
    std::string name = contig;  // the argument's buffer is not touched without the lock
    if (!withoutLock([&] {
            // The buffer is allocated inside the work so that a failed allocation turns into a
            // MemoryError.
            bases.assign(size_t(end) - start, '\0');
            got = ref->fetch(name.c_str(), start, end, bases.data());
        }))
        return nullptr;
    if (got < 0) {
        PyErr_Format(PyExc_ValueError, "fetch_ref: cannot read %s:%u-%u from the reference", name.c_str(), start, end);
        return nullptr;
    }
    // The length is what the fetch reported, so the rest of the buffer does not reach the script
    // when fewer bases came back than were asked for.
    return latin1(bases.data(), Py_ssize_t(got));
}

// Makes the handle for one entry of a fetched list. PyObject_New leaves the fields after the
// header unset, so each is filled before the one failure path that releases the object through
// readDealloc.
PyObject* newReadObject(ContextObject* c, const std::shared_ptr<FetchedReads>& list, size_t index) {
    auto* type = reinterpret_cast<PyTypeObject*>(c->readType);
    ReadObject* r = PyObject_New(ReadObject, type);
    if (!r) return nullptr;
    r->list = scannedRoot(new (std::nothrow) std::weak_ptr<FetchedReads>(list));
    r->index = index;
    r->bases = r->quals = r->blocks = nullptr;
    Py_INCREF(c);
    r->context = c;
    if (!r->list) {
        Py_DECREF(r);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(r);
}

PyObject* contextFetchReads(PyObject* self, PyObject* args) {
    auto* c = reinterpret_cast<ContextObject*>(self);
    if (!liveContext(c)) return nullptr;
    const char* contig = nullptr;
    PyObject *first = nullptr, *last = nullptr;
    unsigned start = 0, end = 0, mask = kDefaultReadMask;
    // Decides both the argument list and who positions the cache. With a current contig the cache
    // is read as it stands; without one the call names a contig and moves the cache itself.
    const bool current = c->ctx->contig != nullptr;
    if (current) {
        if (!PyArg_ParseTuple(args, "OO|I", &first, &last, &mask)) return nullptr;
    } else if (!PyArg_ParseTuple(args, "sOO|I", &contig, &first, &last, &mask)) {
        return nullptr;
    }
    if (!readRange("fetch_reads", first, last, start, end)) return nullptr;
    ReadCache* cache = c->ctx->cache;
    // None means the run has no read cache; a range without reads gives an empty list instead.
    if (!cache) Py_RETURN_NONE;
    // Without a current contig the cache is moved, which may free the reads
    // of earlier fetches: they are purged first.
    if (!current) c->fetched->clear();
    std::string name = contig ? contig : "";
    auto reads = std::make_shared<FetchedReads>();
    if (!withoutLock([&] {
            ReadList found;
            if (!current) {
                // A contig the cache does not accept leaves the vector empty, so the script gets
                // an empty list and no error.
                if (!cache->setContig(name.c_str())) return;
                cache->fill(start, end);
            }
            cache->getReads(start, end, int(mask), found);
            // The pointers are copied because the ReadList ends with this block. The reads they
            // point to remain the cache's.
            reads->assign(found.begin(), found.end());
        }))
        return nullptr;
    PyObject* out = PyList_New(Py_ssize_t(reads->size()));
    if (!out) return nullptr;
    for (size_t i = 0; i < reads->size(); ++i) {
        // Each handle keeps a weak pointer to the one shared vector, so the whole fetch is purged
        // together.
        PyObject* r = newReadObject(c, reads, i);
        if (!r) {
            // Slots not filled yet are null, which the list's own cleanup accepts.
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, Py_ssize_t(i), r);
    }
    // The deque holds the lasting strong reference. Without this entry the vector would end on
    // return and each handle just made would report a purged read. An empty fetch has no handles,
    // so nothing is stored.
    if (!reads->empty()) {
        try {
            c->fetched->push_back(std::move(reads));
        } catch (const std::bad_alloc&) {
            Py_DECREF(out);
            return PyErr_NoMemory();
        }
    }
    return out;
}

// Turns a handle into the read, or sets a RuntimeError once its list is gone. The local shared
// pointer ends on return, so the result stays usable only while the context's deque keeps the list
// and the cache keeps the read; callers use it at once and do not store it.
Read* resolveRead(ReadObject* r) {
    std::shared_ptr<FetchedReads> list = r->list->lock();
    if (!list || r->index >= list->size()) {
        PyErr_SetString(PyExc_RuntimeError, "The read has been purged");
        return nullptr;
    }
    return (*list)[r->index];
}

// Counts, for each position of the range, how many of the given reads have a match block over it.
// The reads are resolved to pointers with the lock held, counted without it, and the counts are
// then turned into a tuple of end - start integers.
PyObject* contextCoverage(PyObject* self, PyObject* args) {
    auto* c = reinterpret_cast<ContextObject*>(self);
    if (!liveContext(c)) return nullptr;
    unsigned start = 0, end = 0;
    PyObject *first = nullptr, *last = nullptr, *seq = nullptr;
    if (!PyArg_ParseTuple(args, "OOO", &first, &last, &seq)) return nullptr;
    if (!PySequence_Check(seq)) {
        PyErr_SetString(PyExc_TypeError, "The third argument is not a sequence");
        return nullptr;
    }
    if (!readRange("coverage", first, last, start, end)) return nullptr;
    // A count per position of the current contig at most.
    if (const Contig* contig = c->ctx->contig; contig && contig->length >= 0) {
        // Without the cut, a range up to 4294967295 would ask for billions of counters. A contig
        // with a negative length sets no bound.
        end = std::min<unsigned>(end, unsigned(contig->length));
        start = std::min(start, end);
    }
    // For a sequence class written in Python this runs the script's own __len__, which may raise.
    Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) return nullptr;
    std::vector<Read*> reads;
    try {
        reads.reserve(size_t(n));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(seq, i);
        if (!item) return nullptr;
        Read* read = nullptr;
        // The type is compared exactly, against the Read type of this context's interpreter.
        // Neither type here allows subclasses, so no valid handle is refused by that.
        if (Py_TYPE(item) != reinterpret_cast<PyTypeObject*>(c->readType)) {
            PyErr_Format(PyExc_TypeError, "Element %d is not a Read object", int(i));
        } else {
            read = resolveRead(reinterpret_cast<ReadObject*>(item));
        }
        // The handle may be freed here. The pointer does not depend on it, since the read belongs
        // to the cache.
        Py_DECREF(item);
        if (!read) return nullptr;
        reads.push_back(read);
    }
    std::vector<uint32_t> counts;
    if (!withoutLock([&] {
            counts.assign(size_t(end) - start, 0);
            // The loop works on reads and a C++ vector alone, so other Python threads can run
            // meanwhile.
            for (Read* read : reads) {
                CigarCursor cursor;
                CigarCursor::init(*read, cursor, start, end, CIGAR_KIND_MATCH);
                while (CigarCursor::next(*read, cursor)) {
                    // Blocks are cut to the range before indexing. For the range 100 to 105, a
                    // block from 98 to 103 is counted at 100, 101 and 102 and adds 1, 1, 1, 0, 0.
                    Locus from = std::max<Locus>(cursor.sloc, start), to = std::min<Locus>(cursor.eloc, end);
                    for (Locus p = from; p < to; ++p) ++counts[p - start];
                }
            }
        }))
        return nullptr;
    PyObject* out = PyTuple_New(Py_ssize_t(counts.size()));
    if (!out) return nullptr;
    for (size_t i = 0; i < counts.size(); ++i) {
        PyObject* v = PyLong_FromUnsignedLong(counts[i]);
        if (!v) {
            Py_DECREF(out);
            return nullptr;
        }
        PyTuple_SET_ITEM(out, Py_ssize_t(i), v);
    }
    return out;
}

PyObject* contextTempfile(PyObject* self, PyObject* args) {
    auto* c = reinterpret_cast<ContextObject*>(self);
    if (!liveContext(c)) return nullptr;
    const char* name = nullptr;
    int suffix = 0;
    if (!PyArg_ParseTuple(args, "s|i", &name, &suffix)) return nullptr;
    std::string text = name;
    size_t slash = text.rfind('/');
    // The length after the last slash. For "out/part.bam" it is 12 - 3 - 1 = 8, so a suffix of 4
    // passes; "x/.bam" has 4 and is refused with the same suffix. A name ending in a slash has 0
    // and is refused even without a suffix.
    size_t last = slash == std::string::npos ? text.size() : text.size() - slash - 1;
    // The sign is tested first, because a negative suffix would turn into a huge number in the
    // cast.
    if (suffix < 0 || last <= size_t(suffix)) {
        PyErr_Format(PyExc_ValueError, "tempfile: the name's last component must be longer than the suffix length %d",
                     suffix);
        return nullptr;
    }
    // An empty directory setting means the working directory.
    std::string dir = c->ctx->tempDir.empty() ? "." : c->ctx->tempDir;
    std::string path;
    try {
        // Bad arguments become a ValueError, other failures an OSError, so that no C++ exception
        // passes through the interpreter's C frames.
        path = Algo::tempfile(dir, text, suffix);
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_OSError, e.what());
        return nullptr;
    }
    // Unlike the other strings here, the path uses Python's file system encoding, so that opening
    // it from the script leads back to the same bytes.
    return PyUnicode_DecodeFSDefaultAndSize(path.data(), Py_ssize_t(path.size()));
}

PyObject* contextGetExtension(PyObject* self, void*) {
    // The values live in the object itself, so this works after the engine has ended and needs no
    // live context.
    auto* c = reinterpret_cast<ContextObject*>(self);
    return Py_BuildValue("(kk)", static_cast<unsigned long>(c->before), static_cast<unsigned long>(c->after));
}

int contextSetExtension(PyObject* self, PyObject* value, void*) {
    auto* c = reinterpret_cast<ContextObject*>(self);
    // Python calls the setter with a null value for a del statement.
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Cannot delete the extension attribute");
        return -1;
    }
    if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2) {
        PyErr_SetString(PyExc_TypeError, "The extension attribute value must be a tuple of size 2");
        return -1;
    }
    PyObject* a = PyTuple_GET_ITEM(value, 0);
    PyObject* b = PyTuple_GET_ITEM(value, 1);
    if (!PyLong_Check(a) || !PyLong_Check(b)) {
        PyErr_SetString(PyExc_TypeError, "The extension attribute values must be integers");
        return -1;
    }
    // Stored as unsigned 32-bit counts, as a C cast would.
    unsigned long before = PyLong_AsUnsignedLongMask(a);
    // The mask of -1 equals the value that signals an error, so only the pending error tells them
    // apart. As an extension, -1 is stored as 4294967295, and 4294967301 as 5.
    if (before == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
    unsigned long after = PyLong_AsUnsignedLongMask(b);
    if (after == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
    // Both values are stored after both conversions succeeded, so a refused assignment leaves the
    // old pair whole.
    c->before = uint32_t(before);
    c->after = uint32_t(after);
    return 0;
}

PyObject* contextGetFragment(PyObject* self, void*) {
    auto* c = reinterpret_cast<ContextObject*>(self);
    if (!liveContext(c)) return nullptr;
    // Outside a traversal there is no current contig, and the script sees None.
    if (!c->ctx->contig || !c->ctx->shard.contig) Py_RETURN_NONE;
    PyObject* name = latin1(c->ctx->shard.contig);
    if (!name) return nullptr;
    // The N format takes over the reference to the name, so it is not released here.
    return Py_BuildValue("(Nkk)", name, static_cast<unsigned long>(c->ctx->shard.start),
                         static_cast<unsigned long>(c->ctx->shard.end));
}

PyObject* contextGetContig(PyObject* self, void*) {
    auto* c = reinterpret_cast<ContextObject*>(self);
    if (!liveContext(c)) return nullptr;
    const Contig* contig = c->ctx->contig;
    if (!contig || !contig->name) Py_RETURN_NONE;
    PyObject* name = latin1(contig->name);
    if (!name) return nullptr;
    // The contig has the shape of a fragment, (name, start, end), with a start of 0.
    return Py_BuildValue("(Nil)", name, 0, static_cast<long>(contig->length));
}

PyObject* contextGetMode(PyObject* self, void*) {
    // The strings are what scripts compare against, so they are part of the interface; a mode not
    // listed gives None.
    auto* c = reinterpret_cast<ContextObject*>(self);
    if (!liveContext(c)) return nullptr;
    switch (c->ctx->mode) {
        case TRAVERSAL_MODE:
            return PyUnicode_FromString("unsharded");
        case SHARDED_TRAVERSAL_MODE:
            return PyUnicode_FromString("sharded");
        case NON_TRAVERSAL_MODE:
            return PyUnicode_FromString("passthru");
        case HELP_MODE:
            return PyUnicode_FromString("help");
        default:
            Py_RETURN_NONE;
    }
}

PyObject* contextGetReadGroups(PyObject* self, void*) {
    // Null when the context has no cache or the groups could not be built, which the script sees
    // as None. The tuple is owned by the context and stays readable after the engine's end.
    PyObject* groups = reinterpret_cast<ContextObject*>(self)->readGroups;
    if (!groups) Py_RETURN_NONE;
    Py_INCREF(groups);
    return groups;
}

// The types keep pointers into these tables, so the tables are static; the null entry marks the
// end.
PyMethodDef contextMethods[] = {
    {"advance", contextAdvanceMethod, METH_VARARGS, "Advance the read cache"},
    {"fetch_ref", contextFetchRef, METH_VARARGS, "Fetch the reference sequence"},
    {"fetch_reads", contextFetchReads, METH_VARARGS, "Fetch reads"},
    {"coverage", contextCoverage, METH_VARARGS, "Compute depth coverage"},
    {"tempfile", contextTempfile, METH_VARARGS, "Create tempory file"},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes an attribute read-only, so extension is the one a script can assign.
PyGetSetDef contextGetSet[] = {
    {"extension", contextGetExtension, contextSetExtension, "Read cache extension", nullptr},
    {"fragment", contextGetFragment, nullptr, "Current fragment", nullptr},
    {"contig", contextGetContig, nullptr, "Current contig", nullptr},
    {"mode", contextGetMode, nullptr, "Job mode", nullptr},
    {"read_groups", contextGetReadGroups, nullptr, "List of all read groups", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot contextSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(contextDealloc)},
    {Py_tp_doc, const_cast<char*>("Context objects")},
    {Py_tp_methods, contextMethods},
    {Py_tp_getset, contextGetSet},
    {0, nullptr},
};

// Scripts cannot construct a Context. One made that way would lack the context pointer and deque
// that the methods rely on, which newContext fills in.
PyType_Spec contextSpec = {"zelkorin.Context", sizeof(ContextObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, contextSlots};

// ---- zelkorin.Read ----

void readDealloc(PyObject* self) {
    // Dropping the context can free it in turn, when this handle was the last thing that held it.
    // The list pointer may be null after a failed newReadObject.
    auto* r = reinterpret_cast<ReadObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(r->bases);
    Py_XDECREF(r->quals);
    Py_XDECREF(r->blocks);
    delete r->list;
    Py_XDECREF(r->context);
    PyObject_Free(self);
    Py_DECREF(type);
}

// Declares `read` in the calling function, or returns from it with the purged error pending.
// Getters run it before looking at a stored value, so bases already built are not served after a
// purge either.
#define RESOLVE(self)                                              \
    Read* read = resolveRead(reinterpret_cast<ReadObject*>(self)); \
    if (!read) return nullptr

PyObject* textOrNone(const char* text) {
    if (!text) Py_RETURN_NONE;
    return latin1(text);
}

PyObject* readGetName(PyObject* self, void*) {
    RESOLVE(self);
    return textOrNone(read->name);
}

PyObject* readGetGroup(PyObject* self, void*) {
    RESOLVE(self);
    PyObject* groups = reinterpret_cast<ReadObject*>(self)->context->readGroups;
    // The group's index is used as the position in the tuple of readGroupTuple, which keeps the
    // order of the input set. A read without a group, or with an index outside the tuple, gives
    // None.
    if (!groups || !read->readGroup || read->readGroup->index < 0 || read->readGroup->index >= PyTuple_GET_SIZE(groups))
        Py_RETURN_NONE;
    PyObject* group = PyTuple_GET_ITEM(groups, read->readGroup->index);
    Py_INCREF(group);
    return group;
}

PyObject* readGetBases(PyObject* self, void*) {
    RESOLVE(self);
    auto* r = reinterpret_cast<ReadObject*>(self);
    // The string is built at the first access and kept, so later accesses return the same object
    // with a new reference. A read without bases gives None each time and stores nothing.
    if (!r->bases) {
        if (read->len <= 0) Py_RETURN_NONE;
        r->bases = latin1(read->getSeq(), read->len);
        if (!r->bases) return nullptr;
    }
    Py_INCREF(r->bases);
    return r->bases;
}

PyObject* readGetQuals(PyObject* self, void*) {
    RESOLVE(self);
    auto* r = reinterpret_cast<ReadObject*>(self);
    if (!r->quals) {
        if (read->len <= 0) Py_RETURN_NONE;
        // The qualities are copied into a bytearray, which can be changed. Since it is kept, a
        // script's change shows at the next access through the same Read object, but does not
        // reach the read itself.
        r->quals = PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(read->getQual()), read->len);
        if (!r->quals) return nullptr;
    }
    Py_INCREF(r->quals);
    return r->quals;
}

PyObject* readGetFlags(PyObject* self, void*) {
    RESOLVE(self);
    return PyLong_FromLong(read->flag);
}

PyObject* readGetCigar(PyObject* self, void*) {
    RESOLVE(self);
    std::string text = read->cigarString();
    return latin1(text.data(), Py_ssize_t(text.size()));
}

PyObject* readGetCigarBlocks(PyObject* self, void*) {
    RESOLVE(self);
    auto* r = reinterpret_cast<ReadObject*>(self);
    if (!r->blocks) {
        PyObject* list = PyList_New(0);
        if (!list) return nullptr;
        CigarCursor c;
        // The bounds span the whole coordinate range, so that no part of the alignment is cut off.
        // Each block becomes a tuple of operation character, the two locations and the two
        // offsets, as the cursor gives them.
        CigarCursor::init(*read, c, 0, Locus(0xffffffffu),
                          CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL | CIGAR_KIND_SOFT_CLIP | CIGAR_KIND_OTHER);
        while (CigarCursor::next(*read, c)) {
            char op = char(c.op);
            PyObject* block = Py_BuildValue("(s#kkii)", &op, Py_ssize_t(1), static_cast<unsigned long>(c.sloc),
                                            static_cast<unsigned long>(c.eloc), int(c.soff), int(c.eoff));
            if (!block || PyList_Append(list, block) < 0) {
                Py_XDECREF(block);
                Py_DECREF(list);
                return nullptr;
            }
            // The list took its own reference in the append.
            Py_DECREF(block);
        }
        // The list is stored once complete, so a failure midway leaves the field null and the next
        // access starts afresh.
        r->blocks = list;
    }
    Py_INCREF(r->blocks);
    return r->blocks;
}

// The name of merged contig `tid` of the cache the read came from; null
// when there is none (a read without a read group still has a contig).
const char* contigNameOf(PyObject* self, int32_t tid) {
    // The name returned is borrowed from the input set. Callers turn it into a Python string at
    // once.
    const AlgoContext* ctx = reinterpret_cast<ReadObject*>(self)->context->ctx;
    ReadCache* cache = ctx ? ctx->cache : nullptr;
    BamInputSet* set = cache ? cache->getInputSet() : nullptr;
    // The sign is tested before the cast, so a tid of -1 gives None and not an index far past the
    // end.
    if (!set || tid < 0 || size_t(tid) >= set->contigs.size()) return nullptr;
    return set->contigs[size_t(tid)].name;
}

PyObject* readGetChr(PyObject* self, void*) {
    RESOLVE(self);
    return textOrNone(contigNameOf(self, read->tid));
}

PyObject* readGetStart(PyObject* self, void*) {
    RESOLVE(self);
    return PyLong_FromUnsignedLong(uint32_t(read->pos));
}

PyObject* readGetEnd(PyObject* self, void*) {
    RESOLVE(self);
    return PyLong_FromUnsignedLong(uint32_t(read->end));
}

PyObject* readGetMateChr(PyObject* self, void*) {
    RESOLVE(self);
    return textOrNone(contigNameOf(self, read->mtid));
}

PyObject* readGetMateStart(PyObject* self, void*) {
    RESOLVE(self);
    // The cast makes the result non-negative: an mpos of -1 comes out as 4294967295.
    return PyLong_FromUnsignedLong(uint32_t(read->mpos));
}

PyObject* readGetInsertSize(PyObject* self, void*) {
    RESOLVE(self);
    return PyLong_FromLong(read->isize);
}

PyObject* readGetMapQual(PyObject* self, void*) {
    RESOLVE(self);
    return PyLong_FromLong(read->mapq);
}

// One aux value of type `type` at [p, end); advances p past it. Null with a
// Python error for an unknown type or a value that runs past the record.
PyObject* auxValue(char type, const uint8_t*& p, const uint8_t* end) {
    // The comparison relies on p not lying beyond end, which holds because p advances only over
    // bytes tested first.
    auto need = [&](size_t n) {
        if (size_t(end - p) >= n) return true;
        PyErr_SetString(PyExc_ValueError, "Auxiliary data runs past the end of the record");
        return false;
    };
    auto take = [&](auto value) {
        // Values in the record have no alignment, so they are copied out bytewise and not read
        // through a cast pointer.
        std::memcpy(&value, p, sizeof value);
        p += sizeof value;
        return value;
    };
    switch (type) {
        case 'A':
            if (!need(1)) return nullptr;
            return latin1(reinterpret_cast<const char*>(p++), 1);
        case 'c':
            if (!need(1)) return nullptr;
            // The C++ type decides the sign: the byte 255 gives -1 for type c and 255 for type C.
            return PyLong_FromLong(take(int8_t(0)));
        case 'C':
            if (!need(1)) return nullptr;
            return PyLong_FromLong(take(uint8_t(0)));
        case 's':
            if (!need(2)) return nullptr;
            return PyLong_FromLong(take(int16_t(0)));
        case 'S':
            if (!need(2)) return nullptr;
            return PyLong_FromLong(take(uint16_t(0)));
        case 'i':
            if (!need(4)) return nullptr;
            return PyLong_FromLong(take(int32_t(0)));
        case 'I':
            if (!need(4)) return nullptr;
            return PyLong_FromUnsignedLong(take(uint32_t(0)));
        case 'f':
        case 'F':
            if (!need(4)) return nullptr;
            return PyFloat_FromDouble(take(float(0)));
        case 'd':
        case 'D':
            if (!need(8)) return nullptr;
            return PyFloat_FromDouble(take(double(0)));
        case 'Z':
        case 'H': {
            // The search for the terminator stops at the record's end. For the bytes A, B, zero
            // the text has length 2, and p moves on by 3 to the next entry.
            const void* nul = memchr(p, 0, size_t(end - p));
            if (!nul) {
                PyErr_SetString(PyExc_ValueError, "Auxiliary text runs past the end of the record");
                return nullptr;
            }
            const char* text = reinterpret_cast<const char*>(p);
            size_t n = size_t(static_cast<const uint8_t*>(nul) - p);
            p += n + 1;
            return latin1(text, Py_ssize_t(n));
        }
        case 'B': {
            // One byte of element type and four bytes of count.
            if (!need(5)) return nullptr;
            char sub = char(*p++);
            uint32_t count = take(uint32_t(0));
            // Text and nested arrays are not allowed as elements, which also limits the recursion
            // below to one level.
            if (sub == 'B' || sub == 'Z' || sub == 'H' || sub == 'A') {
                PyErr_Format(PyExc_TypeError, "Unknown auxiliary data type '%c'", sub);
                return nullptr;
            }
            // Each element holds at least one byte: a count beyond the rest
            // of the record is refused before the tuple is sized by it.
            if (count > size_t(end - p)) {
                PyErr_SetString(PyExc_ValueError, "Auxiliary array runs past the end of the record");
                return nullptr;
            }
            PyObject* tuple = PyTuple_New(Py_ssize_t(count));
            if (!tuple) return nullptr;
            for (uint32_t i = 0; i < count; ++i) {
                // Elements wider than a byte are tested again one by one. Three values of type s
                // with 4 bytes left pass the count test, then fail at the third, and the partly
                // filled tuple is released.
                PyObject* v = auxValue(sub, p, end);
                if (!v) {
                    Py_DECREF(tuple);
                    return nullptr;
                }
                PyTuple_SET_ITEM(tuple, Py_ssize_t(i), v);
            }
            return tuple;
        }
        default:
            PyErr_Format(PyExc_TypeError, "Unknown auxiliary data type '%c'", type);
            return nullptr;
    }
}

// With a tag this gives the first matching value or None; without one, a list of (tag, value)
// pairs in record order.
PyObject* readAux(PyObject* self, PyObject* args) {
    const char* tag = nullptr;
    if (!PyArg_ParseTuple(args, "|s", &tag)) return nullptr;
    RESOLVE(self);
    // The auxiliary data is taken from the raw BAM record, so a read of another class gives None.
    auto* bam = dynamic_cast<BAMRead*>(read);
    if (!bam) Py_RETURN_NONE;
    const bam1_t* b = &bam->record;
    // Skips the name, the CIGAR at 4 bytes per operation, the bases packed two to a byte and the
    // qualities. With a name of 8 bytes, 2 operations and 101 bases, that is 8 + 8 + 51 + 101 =
    // 168.
    size_t offset =
        size_t(b->core.l_qname) + 4 * size_t(b->core.n_cigar) + size_t(b->core.l_qseq + 1) / 2 + size_t(b->core.l_qseq);
    // An offset beyond the data is cut to its end, which keeps end - p from going negative and
    // leaves nothing to parse.
    const uint8_t* p = b->data + std::min(offset, size_t(b->data_len));
    const uint8_t* end = b->data + b->data_len;
    PyObject* list = tag ? nullptr : PyList_New(0);
    if (!tag && !list) return nullptr;
    // An entry starts with two tag characters and a type. One or two bytes left over end the loop
    // without an error.
    while (end - p >= 3) {
        char name[2] = {char(p[0]), char(p[1])};
        char type = char(p[2]);
        p += 3;
        // A tag that is not two characters long matches no entry and so gives None.
        bool wanted = !tag || (strlen(tag) == 2 && name[0] == tag[0] && name[1] == tag[1]);
        // The value is decoded even when it is not wanted, because only that moves p to the next
        // entry. A broken entry before the wanted one therefore raises an error.
        PyObject* value = auxValue(type, p, end);
        if (!value) {
            Py_XDECREF(list);
            return nullptr;
        }
        if (!wanted) {
            Py_DECREF(value);
            continue;
        }
        if (tag) return value;
        // The N format takes over both references, so the value needs no release of its own after
        // this.
        PyObject* pair = Py_BuildValue("(NN)", latin1(name, 2), value);
        if (!pair || PyList_Append(list, pair) < 0) {
            Py_XDECREF(pair);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(pair);
    }
    if (tag) Py_RETURN_NONE;
    return list;
}

PyMethodDef readMethods[] = {
    {"aux", readAux, METH_VARARGS, "Auxiliary data"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef readGetSet[] = {
    {"name", readGetName, nullptr, "read name", nullptr},
    {"group", readGetGroup, nullptr, "read group", nullptr},
    {"bases", readGetBases, nullptr, "bases", nullptr},
    {"quals", readGetQuals, nullptr, "quals", nullptr},
    {"flags", readGetFlags, nullptr, "flags", nullptr},
    {"cigar", readGetCigar, nullptr, "cigar", nullptr},
    {"cigar_blocks", readGetCigarBlocks, nullptr, "cigar blocks", nullptr},
    {"chr", readGetChr, nullptr, "chr", nullptr},
    {"start", readGetStart, nullptr, "start", nullptr},
    {"end", readGetEnd, nullptr, "end", nullptr},
    {"mate_chr", readGetMateChr, nullptr, "mate_chr", nullptr},
    {"mate_start", readGetMateStart, nullptr, "mate_start", nullptr},
    {"insert_size", readGetInsertSize, nullptr, "insert_size", nullptr},
    {"map_qual", readGetMapQual, nullptr, "map_qual", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot readSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(readDealloc)},
    {Py_tp_doc, const_cast<char*>("Read objects")},
    {Py_tp_methods, readMethods},
    {Py_tp_getset, readGetSet},
    {0, nullptr},
};

PyType_Spec readSpec = {"zelkorin.Read", sizeof(ReadObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        readSlots};

// The module has no functions of its own, and -1 says that it keeps no per-module state.
PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT, "zelkorin", "Zelkorin builtin module", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

// The read groups of the cache's input set as a tuple of read-only mappings.
PyObject* readGroupTuple(ReadCache* cache) {
    BamInputSet* set = cache->getInputSet();
    // Without an input set the result is an empty tuple, not None.
    if (!set) return PyTuple_New(0);
    PyObject* tuple = PyTuple_New(Py_ssize_t(set->readGroups.size()));
    if (!tuple) return nullptr;
    for (size_t i = 0; i < set->readGroups.size(); ++i) {
        PyObject* dict = PyDict_New();
        if (!dict) {
            Py_DECREF(tuple);
            return nullptr;
        }
        for (const auto& [key, value] : set->readGroups[i].tags) {
            PyObject* k = latin1(key.data(), Py_ssize_t(key.size()));
            PyObject* v = latin1(value.data(), Py_ssize_t(value.size()));
            int rc = k && v ? PyDict_SetItem(dict, k, v) : -1;
            Py_XDECREF(k);
            Py_XDECREF(v);
            if (rc < 0) {
                Py_DECREF(dict);
                Py_DECREF(tuple);
                return nullptr;
            }
        }
        // The proxy holds the dictionary, so ours can be dropped. Scripts get no way to change
        // entries through it, which matters because one tuple is shared by several contexts and by
        // their reads.
        PyObject* proxy = PyDictProxy_New(dict);
        Py_DECREF(dict);
        if (!proxy) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, Py_ssize_t(i), proxy);
    }
    return tuple;
}

}  // namespace

// Builds the two types and the module in the current interpreter and enters the module in its
// sys.modules, where an import in a script finds it with no file behind it. Each step runs only if
// the one before succeeded. On failure `out` is untouched and a Python error is pending.
bool initBuiltinModule(BuiltinModule& out) {
    BuiltinModule mod;
    mod.contextType = PyType_FromSpec(&contextSpec);
    mod.readType = mod.contextType ? PyType_FromSpec(&readSpec) : nullptr;
    mod.module = mod.readType ? PyModule_Create(&moduleDef) : nullptr;
    if (mod.module) {
        PyObject* modules = PyImport_GetModuleDict();
        if (PyDict_SetItemString(modules, "zelkorin", mod.module) < 0) {
            // Clearing the module sends this failure through the same release path as the earlier
            // ones.
            Py_CLEAR(mod.module);
        }
    }
    if (!mod.module) {
        releaseBuiltinModule(mod);
        return false;
    }
    // The three references pass to the caller, who gives them back with releaseBuiltinModule.
    out = mod;
    return true;
}

void releaseBuiltinModule(BuiltinModule& mod) {
    // Each clear also sets the pointer to null, so a second call does nothing. A type lives on
    // while instances of it remain, since each holds a reference.
    Py_CLEAR(mod.module);
    Py_CLEAR(mod.readType);
    Py_CLEAR(mod.contextType);
}

// Makes the context for `ctx`, which is borrowed: endContext must be called before it goes away.
// With a template, the extension and the read groups are taken from it; without one, the groups
// are built from the cache, and `ctx` is read for that.
PyObject* newContext(const BuiltinModule& mod, PyObject* templ, AlgoContext* ctx) {
    auto* type = reinterpret_cast<PyTypeObject*>(mod.contextType);
    ContextObject* c = PyObject_New(ContextObject, type);
    if (!c) return nullptr;
    c->ctx = ctx;
    // PyObject_New does not clear the fields, so all that contextDealloc releases is set before
    // the first release can happen.
    c->before = c->after = 0;
    c->advance = 0;
    c->readGroups = nullptr;
    Py_INCREF(mod.readType);
    c->readType = mod.readType;
    c->fetched = scannedRoot(new (std::nothrow) std::deque<std::shared_ptr<FetchedReads>>());
    if (!c->fetched) {
        Py_DECREF(c);
        return PyErr_NoMemory();
    }
    if (templ) {
        // The cast is unchecked: the template must come from this function.
        auto* t = reinterpret_cast<ContextObject*>(templ);
        c->before = t->before;
        c->after = t->after;
        Py_XINCREF(t->readGroups);
        // The tuple is shared, not rebuilt, so a group is the same Python object whichever of
        // these contexts it is reached through.
        c->readGroups = t->readGroups;
    } else if (ctx->cache) {
        // A failure here does not fail the context: the error is printed, or just cleared for a
        // SystemExit, and the script then finds read_groups to be None.
        c->readGroups = readGroupTuple(ctx->cache);
        if (!c->readGroups) {
            if (PyErr_ExceptionMatches(PyExc_SystemExit))
                PyErr_Clear();
            else
                printPendingError();
        }
    }
    return reinterpret_cast<PyObject*>(c);
}

// Ends the handles from earlier fetches, so using one raises an error. It has to run before the
// cache frees those reads, as the lists hold bare pointers.
void releaseFetchedReads(PyObject* context) { reinterpret_cast<ContextObject*>(context)->fetched->clear(); }

// After this a script that kept the context gets a RuntimeError from its methods and from the
// fragment, contig and mode attributes; extension and read_groups still answer. The object itself
// is left to its reference count.
void endContext(PyObject* context) {
    auto* c = reinterpret_cast<ContextObject*>(context);
    c->fetched->clear();
    c->ctx = nullptr;
}

void contextExtension(PyObject* context, uint32_t& before, uint32_t& after) {
    auto* c = reinterpret_cast<ContextObject*>(context);
    before = c->before;
    after = c->after;
}

// Returns the last position set, by the script's advance or by setContextAdvance, whichever came
// later.
uint32_t contextAdvance(PyObject* context) { return reinterpret_cast<ContextObject*>(context)->advance; }

// Writes the same field as the script's advance, so a value set before a script call stands unless
// the script moves it.
void setContextAdvance(PyObject* context, uint32_t position) {
    reinterpret_cast<ContextObject*>(context)->advance = position;
}

}  // namespace zelkorin
