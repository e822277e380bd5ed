// The Python algo host: interpreter life cycle, the script protocol and the
// translation of Python failures into the framework's exceptions.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
// Python.h first: it may set feature macros the C library headers read.

#include "algo/python/host/PythonAlgo.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/AlgoOptions.h"
#include "algo/python/host/PythonStreams.h"
#include "base/ErrorMessage.h"
#include "base/LoadableModule.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "base/TextCodec.h"
#include "readdata/Contig.h"
#include "readdata/iohandle/OpenToRead.h"

OLVEX_MODULE_ERROR_FORMATS()

namespace {

// The one interpreter of the process. Never destroyed: InterpreterEnd at
// exit decides whether it can be finalised.
struct Interpreter {
    std::mutex mutex;
    bool started = false;
    PyThreadState* mainState = nullptr;  // of the thread that started it
    std::thread::id mainThread;
    std::atomic<int> liveSubInterpreters{0};
};

Interpreter& interpreter() {
    static Interpreter* const instance = new Interpreter;
    return *instance;
}

void startInterpreter() {
    Interpreter& in = interpreter();
    std::lock_guard<std::mutex> lock(in.mutex);
    if (in.started) return;
    Py_InitializeEx(0);  // no signal handlers: the executable keeps its own
    in.mainState = PyEval_SaveThread();
    in.mainThread = std::this_thread::get_id();
    in.started = true;
}

// Takes the lock with the main thread state, for making and ending
// sub-interpreters; leaveMain gives it back (whatever is current then).
void enterMain() { PyEval_RestoreThread(interpreter().mainState); }
void leaveMain() {
    PyThreadState_Swap(interpreter().mainState);
    PyEval_SaveThread();
}

// What a SystemExit says, as a Python program ending with it would have:
// None is status 0, an integer is the status, anything else is a text the
// program would print before exiting with status 1.
std::string systemExitText(const char* where) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* code = value ? PyObject_GetAttrString(value, "code") : nullptr;
    std::string text;
    if (!code || code == Py_None) {
        text = "the script exited with status 0";
    } else if (PyLong_Check(code)) {
        // True is 1; a status beyond 64 bits is shown as it was given.
        const long long status = PyLong_AsLongLong(code);
        std::string shown = std::to_string(status);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            PyObject* number = PyObject_Str(code);
            const char* digits = number ? PyUnicode_AsUTF8(number) : nullptr;
            shown = digits ? digits : "?";
            Py_XDECREF(number);
        }
        text = "the script exited with status " + shown;
    } else {
        PyObject* shown = PyObject_Str(code);
        const char* words = shown ? PyUnicode_AsUTF8(shown) : nullptr;
        // Shown on one line: the script's text is not the terminal's.
        text =
            std::string("the script exited with status 1, saying \"") + escapeControlChars(words ? words : "?") + "\"";
        Py_XDECREF(shown);
    }
    Py_XDECREF(code);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Clear();
    return text + " (sys.exit " + where + ")";
}

// Prints the pending Python error (through the printer). A SystemExit is
// not printed (that would end the process): what it says comes back
// instead, for the message that fails the call, with `where` naming the
// place.
std::string reportPythonError(const char* where) {
    if (!PyErr_Occurred()) return {};
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) return systemExitText(where);
    zelkorin::printPendingError();
    return {};
}

const char kHostExitCapsule[] = "olvex.python.algo";

// The lock with an engine's own thread state, given back on every way out.
class EngineLock {
public:
    explicit EngineLock(PyThreadState* state) { PyEval_RestoreThread(state); }
    ~EngineLock() { PyEval_SaveThread(); }
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;
};

ProfileCounters* timer(const char* name) { return ProfileTimer::lookup(name); }

}  // namespace

// ---- PythonAlgo ----

PythonAlgo::PythonAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = 1;
    startInterpreter();
    AlgoOptions options;
    options.outputs(0, -1).usage(
        "Usage for %s:\n  olvex -r reference.fasta [olvex_options] \\\n"
        "         --algo %s script.py [class [args]]\n");
    if (!options.parse(*this, argc, argv)) return;
    // The words are the script's to interpret; none is known to be an output.
    outputPaths.clear();
    const std::vector<std::string>& args = options.args();
    if (args.empty()) throw std::invalid_argument(name + ": missing script file");
    script = args[0];
    if (args.size() > 1) className = args[1];
    if (args.size() > 2) scriptArgs.assign(args.begin() + 2, args.end());

    enterMain();
    subState = Py_NewInterpreter();
    if (!subState) {
        leaveMain();
        throw std::runtime_error(name + ": Error loading script file");
    }
    ++interpreter().liveSubInterpreters;
    if (!load()) {
        endInterpreter();
        subState = nullptr;
        throw std::runtime_error(name + ": Error loading script file" +
                                 (loadFailure.empty() ? "" : ": " + loadFailure));
    }
    leaveMain();
    std::lock_guard<std::mutex> lock(stateMutex);
    callerStates[std::this_thread::get_id()] = subState;
}

bool PythonAlgo::load() {
    if (!zelkorin::initBuiltinModule(module) || !guardProcessExit() || !zelkorin::routeStandardStreams()) {
        loadFailure = reportPythonError("while loading");
        return false;
    }
    // Read whole through the door (plain or gzip, a pipe read once), then
    // compiled from memory under the script's name.
    std::string text;
    int err = 0;
    try {
        text = readWholeFile(script, ReadRole(readkind::kScript, name + ": script"), err);
    } catch (const std::exception& e) {
        loadFailure = e.what();
        if (!loadFailure.empty() && loadFailure.back() == '\n') loadFailure.pop_back();
        return false;
    }
    if (err) {
        printMessage("%s: Failed to open script file %s, %s\n", name.c_str(), displayName(script).c_str(),
                     strerror(err));
        return false;
    }
    if (text.find('\0') != std::string::npos) {
        loadFailure = "the script " + displayName(script) + " holds a NUL byte, which no Python source holds";
        return false;
    }
    PyObject* mainModule = PyImport_AddModule("__main__");  // borrowed
    PyObject* globals = mainModule ? PyModule_GetDict(mainModule) : nullptr;
    PyObject* fileName = PyUnicode_DecodeFSDefault(script.c_str());
    if (!globals || !fileName || PyDict_SetItemString(globals, "__file__", fileName) < 0) {
        Py_XDECREF(fileName);
        loadFailure = reportPythonError("while loading");
        return false;
    }
    Py_DECREF(fileName);
    // Not the "Simple" runner: a SystemExit escaping the script's top level
    // must fail the load, not end the process.
    PyObject* code = Py_CompileStringExFlags(text.c_str(), script.c_str(), Py_file_input, nullptr, -1);
    PyObject* ran = code ? PyEval_EvalCode(code, globals, globals) : nullptr;
    Py_XDECREF(code);
    if (!ran || processExitCalled) {
        Py_XDECREF(ran);
        loadFailure = processExitText("at the script's top level");
        if (!loadFailure.empty())
            PyErr_Clear();
        else
            loadFailure = reportPythonError("at the script's top level");
        return false;
    }
    Py_DECREF(ran);

    PyObject* cls = PyObject_GetAttrString(mainModule, className.c_str());
    if (!cls) {
        loadFailure = reportPythonError("while loading");
        return false;
    }
    if (!PyCallable_Check(cls)) {
        printMessage("%s: %s is not callable\n", name.c_str(), className.c_str());
        Py_DECREF(cls);
        return false;
    }
    algoContext = zelkorin::newContext(module, nullptr, ctx);
    PyObject* callArgs = algoContext ? PyTuple_New(Py_ssize_t(1 + scriptArgs.size())) : nullptr;
    if (!callArgs) {
        Py_DECREF(cls);
        loadFailure = reportPythonError("while loading");
        return false;
    }
    Py_INCREF(algoContext);
    PyTuple_SET_ITEM(callArgs, 0, algoContext);
    for (size_t i = 0; i < scriptArgs.size(); ++i) {
        PyObject* word = PyUnicode_DecodeFSDefaultAndSize(scriptArgs[i].data(), Py_ssize_t(scriptArgs[i].size()));
        if (!word) {
            Py_DECREF(callArgs);
            Py_DECREF(cls);
            loadFailure = reportPythonError("while loading");
            return false;
        }
        PyTuple_SET_ITEM(callArgs, Py_ssize_t(i + 1), word);
    }
    algoObject = PyObject_CallObject(cls, callArgs);
    Py_DECREF(callArgs);
    Py_DECREF(cls);
    if (!algoObject || processExitCalled) {
        const std::string where = "in " + className + "()";
        loadFailure = processExitText(where.c_str());
        if (!loadFailure.empty())
            PyErr_Clear();
        else
            loadFailure = reportPythonError(where.c_str());
        return false;
    }
    const int traversal = modeBit(TRAVERSAL_MODE) | modeBit(SHARDED_TRAVERSAL_MODE);
    if (PyObject_HasAttrString(algoObject, "engine"))
        modeMask |= traversal;
    else
        modeMask &= ~traversal;
    if (PyObject_HasAttrString(algoObject, "run"))
        modeMask |= modeBit(NON_TRAVERSAL_MODE);
    else
        modeMask &= ~modeBit(NON_TRAVERSAL_MODE);
    return true;
}

void PythonAlgo::endInterpreter() {
    Py_CLEAR(algoObject);
    Py_CLEAR(algoContext);
    zelkorin::releaseBuiltinModule(module);
    PyThreadState* current = PyThreadState_Get();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (auto& [thread, state] : callerStates) {
            if (state == current) continue;
            PyThreadState_Clear(state);
            PyThreadState_Delete(state);
        }
        callerStates.clear();
    }
    Py_EndInterpreter(current);
    leaveMain();
    --interpreter().liveSubInterpreters;
}

PythonAlgo::~PythonAlgo() {
    if (!subState) return;
    {
        // An engine still holds a thread state of the sub-interpreter (a run
        // that failed): ending it now would abort, so it is left to the exit.
        std::lock_guard<std::mutex> lock(stateMutex);
        if (liveEngines > 0) return;
    }
    PyEval_RestoreThread(callerState());
    endInterpreter();
}

_ts* PythonAlgo::callerState() {
    std::lock_guard<std::mutex> lock(stateMutex);
    PyThreadState*& state = callerStates[std::this_thread::get_id()];
    if (!state) state = PyThreadState_New(PyThreadState_GetInterpreter(subState));
    if (!state) throw std::runtime_error(name + ": python execution error");
    return state;
}

PythonAlgo::Entered::Entered(PythonAlgo* algo) { PyEval_RestoreThread(algo->callerState()); }
PythonAlgo::Entered::~Entered() { PyEval_SaveThread(); }

void PythonAlgo::call(PyObject* target, const char* method, ProfileCounters* counters) {
    PyObject* result;
    {
        ProfileTimer t(counters);
        result = PyObject_CallMethod(target, method, nullptr);
    }
    checkCall(result, method);
    Py_DECREF(result);
}

void PythonAlgo::checkCall(PyObject* result, const char* method) {
    if (result && !processExitCalled) return;
    Py_XDECREF(result);
    throw executionError(method);
}

// "NAME: python execution error", and what ended the script: os._exit, or
// what a sys.exit said. A script that exits, even with status 0, leaves the
// run without the calls still to come: that is a failed run too.
std::runtime_error PythonAlgo::executionError(const char* method) {
    const std::string where = std::string("in ") + method;
    std::string exited = processExitText(where.c_str());
    if (!exited.empty())
        PyErr_Clear();  // the SystemExit of the host's _exit, or what the script raised after it
    else
        exited = reportPythonError(where.c_str());
    return std::runtime_error(name + ": python execution error" + (exited.empty() ? "" : ": " + exited));
}

std::string PythonAlgo::processExitText(const char* where) const {
    if (!processExitCalled) return {};
    return "the script exited with status " + std::to_string(processExitStatus) + " (os._exit " + where + ")";
}

PyObject* PythonAlgo::hostExit(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"status", nullptr};
    int status = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i:_exit", const_cast<char**>(keywords), &status)) return nullptr;
    auto* algo = static_cast<PythonAlgo*>(PyCapsule_GetPointer(self, kHostExitCapsule));
    if (!algo) return nullptr;
    // A child the script forked owns none of the run: it ends as asked.
    if (getpid() != algo->processId) _exit(status);
    if (!algo->processExitCalled) {
        algo->processExitCalled = true;
        algo->processExitStatus = status;
    }
    PyObject* code = PyLong_FromLong(status);
    if (code) {
        PyErr_SetObject(PyExc_SystemExit, code);
        Py_DECREF(code);
    }
    return nullptr;
}

bool PythonAlgo::guardProcessExit() {
    static PyMethodDef hostExitDef = {"_exit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hostExit)),
                                      METH_VARARGS | METH_KEYWORDS,
                                      "Ends the run as failed, with the status, through the host."};
    processId = int(getpid());
    PyObject* capsule = PyCapsule_New(this, kHostExitCapsule, nullptr);
    PyObject* function = capsule ? PyCFunction_NewEx(&hostExitDef, capsule, nullptr) : nullptr;
    Py_XDECREF(capsule);
    if (!function) return false;
    bool placed = true;
    for (const char* moduleName : {"posix", "os"}) {
        PyObject* mod = PyImport_ImportModule(moduleName);
        placed = mod && PyObject_SetAttrString(mod, "_exit", function) == 0;
        Py_XDECREF(mod);
        if (!placed) break;
    }
    Py_DECREF(function);
    return placed;
}

void PythonAlgo::open() {
    const int mode = ctx->mode;
    if (mode < 0 || mode >= 32 || !(modeMask & modeBit(mode))) {
        // The class name is the user's: the message is cut at the catalogue's
        // buffer size rather than overflow anything.
        if (const char* modeName = runModeName(mode))
            throw std::runtime_error(errorMessage("%s does not support %s mode, %s.%s() method is not defined",
                                                  className.c_str(), modeName, className.c_str(),
                                                  mode == NON_TRAVERSAL_MODE ? "run" : "engine"));
        throw std::runtime_error(errorMessage("%s unknown mode %d", className.c_str(), mode));
    }
    Algo::open();
    static ProfileCounters* const counters = timer("algo.open");
    Entered entered(this);
    call(algoObject, "open", counters);
}

void PythonAlgo::close() {
    static ProfileCounters* const runCounters = timer("algo.run");
    static ProfileCounters* const closeCounters = timer("algo.close");
    Entered entered(this);
    if (ctx->mode == NON_TRAVERSAL_MODE) call(algoObject, "run", runCounters);
    call(algoObject, "close", closeCounters);
}

void PythonAlgo::accumulate(const Shard*, Algo::Result* result) {
    if (!result) return;
    static ProfileCounters* const counters = timer("algo.accumulate");
    Entered entered(this);
    // Deleted before the lock is given back: the result drops a reference.
    std::unique_ptr<Algo::Result> owned(result);
    auto* mine = dynamic_cast<Result*>(result);
    if (!mine) throw std::logic_error(name + ": result of another algo");
    PyObject* value;
    {
        ProfileTimer t(counters);
        value = PyObject_CallMethod(algoObject, "accumulate", "(O)", mine->value);
    }
    checkCall(value, "accumulate");
    Py_DECREF(value);
}

Algo::Engine* PythonAlgo::newEngine(AlgoContext* ctx, int) { return new Engine(ctx, this); }

PythonAlgo::Result::~Result() { Py_XDECREF(value); }

// ---- PythonAlgo::Engine ----

PythonAlgo::Engine::Engine(AlgoContext* ctx, PythonAlgo* algo) : Algo::Engine(ctx, algo), owner(algo) {
    state = PyThreadState_New(PyThreadState_GetInterpreter(algo->subState));
    if (!state) throw std::runtime_error(algo->name + ": python execution error");
    PyEval_RestoreThread(state);
    context = zelkorin::newContext(algo->module, algo->algoContext, ctx);
    if (context) engineObject = PyObject_CallMethod(algo->algoObject, "engine", "(O)", context);
    if (!engineObject || algo->processExitCalled) {
        Py_CLEAR(engineObject);
        const std::runtime_error failure = algo->executionError("engine");
        Py_CLEAR(context);
        PyThreadState_Clear(state);
        PyEval_ReleaseThread(state);
        PyThreadState_Delete(state);
        throw failure;
    }
    {
        std::lock_guard<std::mutex> lock(algo->stateMutex);
        ++algo->liveEngines;
    }
    PyEval_SaveThread();
}

PythonAlgo::Engine::~Engine() {
    PyEval_RestoreThread(state);
    // The script may have kept the context (in its algo object, say): it
    // must not reach this thread's cache and reference once they are gone.
    if (context) zelkorin::endContext(context);
    Py_CLEAR(engineObject);
    Py_CLEAR(context);
    PyThreadState_Clear(state);
    PyEval_ReleaseThread(state);
    PyThreadState_Delete(state);
    std::lock_guard<std::mutex> lock(owner->stateMutex);
    --owner->liveEngines;
}

void PythonAlgo::Engine::start() {
    Algo::Engine::start();
    static ProfileCounters* const counters = timer("engine.start");
    EngineLock lock(state);
    owner->call(engineObject, "start", counters);
    uint32_t before = 0, after = 0;
    zelkorin::contextExtension(context, before, after);
    needFrom = needFrom > before ? needFrom - before : 0;
    // Saturating: a large extension must not wrap needTo below the shard.
    const uint64_t bound = ctx->contig ? uint64_t(std::max(ctx->contig->length, 0)) : uint64_t(UINT32_MAX);
    needTo = uint32_t(std::min(uint64_t(needTo) + after, std::max(bound, uint64_t(needTo))));
    zelkorin::setContextAdvance(context, needFrom);
}

void PythonAlgo::Engine::step(uint32_t from, uint32_t to) {
    static ProfileCounters* const counters = timer("engine.step");
    EngineLock lock(state);
    zelkorin::setContextAdvance(context, to);
    PyObject* result;
    {
        ProfileTimer t(counters);
        result = PyObject_CallMethod(engineObject, "step", "kk", static_cast<unsigned long>(from),
                                     static_cast<unsigned long>(to));
    }
    owner->checkCall(result, "step");
    Py_DECREF(result);
    needFrom = zelkorin::contextAdvance(context);
    // The reads of this step go back to the cache: the next fill may free them.
    zelkorin::releaseFetchedReads(context);
}

Algo::Result* PythonAlgo::Engine::stop() {
    static ProfileCounters* const counters = timer("engine.stop");
    EngineLock lock(state);
    PyObject* value;
    {
        ProfileTimer t(counters);
        value = PyObject_CallMethod(engineObject, "stop", nullptr);
    }
    owner->checkCall(value, "stop");
    return new Result(value);
}

// ---- the module's entry and the interpreter's end ----

namespace {

Algo* createPythonAlgo(AlgoContext* ctx, int argc, char** argv) {
    startInterpreter();
    return new PythonAlgo(ctx, argc, argv);
}

const ModuleEntry createEntry(kPythonModule, "createAlgo", static_cast<CreatePythonAlgoFn*>(&createPythonAlgo));

// Finalises the interpreter at exit once every sub-interpreter has ended (an
// exit with algos still alive leaves it running rather than abort in the
// finaliser).
struct InterpreterEnd {
    ~InterpreterEnd() {
        Interpreter& in = interpreter();
        std::lock_guard<std::mutex> lock(in.mutex);
        // With a sub-interpreter still alive (an error exit) the finaliser would
        // abort the process and lose its exit status.
        if (!in.started || in.liveSubInterpreters > 0 || std::this_thread::get_id() != in.mainThread) return;
        PyEval_RestoreThread(in.mainState);
        Py_FinalizeEx();
        in.started = false;
    }
} interpreterEnd;

}  // namespace
