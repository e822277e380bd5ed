#pragma once
// The algo "Python": a user's script run inside the traversal.
//
//     olvex -r ref.fa -i in.bam --algo Python script.py [Class [args...]]
//
// The script file runs as `__main__` of a sub-interpreter of its own; the
// class (default "Algo") is called with a `zelkorin.Context` of the run and
// the script arguments as str, and its instance takes the part of the algo:
// `open`, `engine(context)` once per worker thread, `accumulate(result)` per
// shard in shard order, `run` in non-traversal mode, `close`. An engine
// object gets `start`, `step(from, to)` per window and `stop`, whose value is
// the shard's result. The instance's attributes choose the modes: "engine"
// gives traversal and sharded traversal, "run" non-traversal. The files a
// script writes are made by the script, not through the run's file list:
// in a --shard run (context.mode "sharded") they are parts that record no
// run, which no reader can tell from whole files. An extension
// module that refuses to load into a sub-interpreter cannot be imported by
// a script.
//
// The host lives in the module kPythonModule (algo/python/PythonBuilder.h),
// loaded by the first create of the algo.
//
// Threads: the process has one interpreter, started by the first create;
// every entry into Python takes the interpreter lock with a thread state of
// the calling thread and gives it back on return. Each engine has its own thread state on its worker thread; the
// algo-level calls (open, accumulate, run, close) use one thread state per
// calling thread in the algo's sub-interpreter, so no thread state ever
// serves two threads. A script error that escapes a protocol call is
// printed and becomes std::runtime_error "NAME: python execution error". A
// sys.exit is not printed; the message then goes on with what it said
// (": the script exited with status 3 (sys.exit in step)"): the run needed
// the calls still to come, so even status 0 fails it. os._exit would end
// the process at once, past the run's cleanup: in a script it fails the
// call that made it (": the script exited with status 2 (os._exit in
// step)"), also when the script caught what it raised.
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/Algo.h"
#include "algo/python/PythonBuilder.h"
#include "algo/python/host/ZelkorinModule.h"

struct _ts;

class PythonAlgo : public Algo {
public:
    class Engine;
    class Result;

    // Parses the segment and loads the script. Throws std::invalid_argument
    // "NAME: unknown option" / "NAME: missing script file" and
    // std::runtime_error "NAME: Error loading script file" (the Python error
    // printed first; a sys.exit at the script's top level or in the class
    // adds what it said, as for the protocol calls).
    PythonAlgo(AlgoContext* ctx, int argc, char** argv);
    // Ends the sub-interpreter, once every engine is gone.
    ~PythonAlgo() override;

    // Mode check against the script's methods, then `open`.
    void open() override;
    // `run` in non-traversal mode, then `close`.
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    std::string script;
    std::string className = "Algo";
    std::vector<std::string> scriptArgs;

private:
    friend class Engine;
    // Takes the interpreter lock with the calling thread's thread state of
    // this sub-interpreter (made on first use), and gives it back.
    struct Entered {
        explicit Entered(PythonAlgo* algo);
        ~Entered();
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;
    };
    _ts* callerState();
    // Loads the script and calls the class (lock held, sub-interpreter
    // current); false after printing the failure (a sys.exit: its text in
    // loadFailure).
    bool load();
    // Calls `method` of `target` under the timer `counters`; throws
    // "NAME: python execution error" on failure. Lock held.
    void call(_object* target, const char* method, struct ProfileCounters* counters);
    // Puts the host's _exit in place of os._exit and posix._exit (lock
    // held, sub-interpreter current); false with a Python error pending.
    bool guardProcessExit();
    // Throws executionError(method) when the protocol call `method` failed
    // (null `result`) or the script called os._exit meanwhile; `result` is
    // then dropped. Lock held.
    void checkCall(_object* result, const char* method);
    // The error of a failed protocol call, the pending Python error printed
    // or cleared. Lock held.
    std::runtime_error executionError(const char* method);
    // What ended the script while `where` ran when it called os._exit
    // ("the script exited with status 2 (os._exit in step)"), else empty.
    std::string processExitText(const char* where) const;
    // Ends the sub-interpreter (lock held, its thread state current); the
    // lock is given back.
    void endInterpreter();

    _ts* subState = nullptr;                       // the sub-interpreter's own thread state
    _object* algoObject = nullptr;                 // the class instance
    _object* algoContext = nullptr;                // the run-wide zelkorin.Context
    zelkorin::BuiltinModule module;                // the module and types of the sub-interpreter
    std::mutex stateMutex;                         // guards callerStates
    std::map<std::thread::id, _ts*> callerStates;  // algo-level thread states by thread
    int liveEngines = 0;                           // under the interpreter lock
    std::string loadFailure;                       // what a sys.exit during load said
    // The first os._exit of the script: its status, under the interpreter
    // lock.
    bool processExitCalled = false;
    int processExitStatus = 0;
    int processId = 0;  // of the process that loaded the script

    // The host's _exit (self: a capsule of the algo): notes the status and
    // raises SystemExit, so that the script unwinds to the host. In a
    // forked child it ends that child as os._exit does.
    static _object* hostExit(_object* self, _object* args, _object* kwargs);
};

class PythonAlgo::Engine : public Algo::Engine {
public:
    // Lock taken with a new thread state of this (worker) thread.
    Engine(AlgoContext* ctx, PythonAlgo* algo);
    ~Engine() override;

    // The script's `start`, then needFrom and needTo widened by the
    // context's `extension` (needTo saturating at the contig's end).
    void start() override;
    // The script's `step`; needFrom then follows the context's `advance`
    // (the window's end unless the script moved it), and the reads the step
    // fetched are released (purged for the script).
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

private:
    PythonAlgo* owner;
    _ts* state = nullptr;
    _object* engineObject = nullptr;
    _object* context = nullptr;
};

class PythonAlgo::Result : public Algo::Result {
public:
    // Takes over a new reference (None included).
    explicit Result(_object* value) : value(value) {}
    // Drops the reference; only ever deleted with the interpreter lock held.
    ~Result() override;
    _object* value;
};
