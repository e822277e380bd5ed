#pragma once
// The algo "Python" as the registry knows it. Its host (host/PythonAlgo.h)
// embeds libpython and lives in the module kPythonModule, which the first
// create of the algo loads: a run without it never maps the interpreter.
struct AlgoContext;
class Algo;

inline constexpr char kPythonModule[] = "olvex_python";
// The module's entry "createAlgo": starts the interpreter on the first call
// of the process, then constructs the algo from its --algo segment.
using CreatePythonAlgoFn = Algo*(AlgoContext* ctx, int argc, char** argv);
