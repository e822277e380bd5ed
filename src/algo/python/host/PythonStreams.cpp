/*
 * Gives the current interpreter standard streams whose writes end in the printer, and prints a
 * pending Python error by the same route. A small Python class, run from source in a dictionary of
 * its own, encodes each text and hands the bytes to a C function; one such function leads to the
 * output printer, the other to the message printer. Errors are formatted with Python's traceback
 * module and printed from C++ directly, so they do not depend on the stream objects.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
// Python.h first: it may set feature macros the C library headers read.

#include "algo/python/host/PythonStreams.h"

#include <string>
#include <string_view>

#include "base/Printer.h"

namespace {

// The stream class, defined in each sub-interpreter: a text stream with no
// buffer of its own, so that what a script writes is out before anything
// the host prints after it.
const char kHostStreamSource[] = R"(
import io

class HostStream(io.TextIOBase):
    def __init__(self, write, name, errors):
        self._write = write
        self._name = name
        self._errors = errors

    name = property(lambda self: self._name)
    encoding = property(lambda self: 'utf-8')
    errors = property(lambda self: self._errors)

    def writable(self):
        return True

    def isatty(self):
        return False

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError('write() argument must be str, not ' + type(text).__name__)
        self._write(text.encode('utf-8', self._errors))
        return len(text)
)";

// The print function is a template argument, so each instantiation is a plain C function that a
// method table can point to and no self object is needed.
template <void (*print)(std::string_view)>
PyObject* writeBytes(PyObject*, PyObject* args) {
    const char* bytes = nullptr;
    Py_ssize_t size = 0;
    // The y# format gives a pointer and a length, so zero bytes inside the text survive. The
    // buffer belongs to an object in args and is valid for this call.
    if (!PyArg_ParseTuple(args, "y#:write", &bytes, &size)) return nullptr;
    print(std::string_view(bytes, size_t(size)));
    Py_RETURN_NONE;
}

// A Python function object keeps a pointer to its definition, so these live at namespace scope and
// outlast each interpreter that uses them.
PyMethodDef writeOutputDef = {"write_output", &writeBytes<printOutputText>, METH_VARARGS,
                              "Writes bytes to the run's standard output."};
PyMethodDef writeMessageDef = {"write_message", &writeBytes<printMessageText>, METH_VARARGS,
                               "Writes bytes to the run's standard error."};

// A HostStream over `write` set as sys.NAME and sys.__NAME__.
bool setStream(PyObject* streamClass, PyMethodDef* write, const char* name, const char* errors) {
    PyObject* function = PyCFunction_NewEx(write, nullptr, nullptr);
    if (!function) return false;
    const std::string shown = std::string("<") + name + ">";
    PyObject* stream = PyObject_CallFunction(streamClass, "Oss", function, shown.c_str(), errors);
    // The stream holds its own reference to the function in _write.
    Py_DECREF(function);
    if (!stream) return false;
    const std::string original = std::string("__") + name + "__";
    // With "stdout" this sets sys.stdout and sys.__stdout__ to one object. PySys_SetObject takes
    // its own reference, so ours is dropped on success and on failure alike.
    const bool set = PySys_SetObject(name, stream) == 0 && PySys_SetObject(original.c_str(), stream) == 0;
    Py_DECREF(stream);
    return set;
}

// `text` in UTF-8, what cannot be encoded escaped.
std::string utf8Of(PyObject* text) {
    PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
    if (!bytes) {
        PyErr_Clear();
        return {};
    }
    std::string out(PyBytes_AS_STRING(bytes), size_t(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

// The lines traceback.format_exception gives, joined; empty when they
// cannot be made.
std::string formattedException(PyObject* type, PyObject* value, PyObject* traceback) {
    PyObject* module = PyImport_ImportModule("traceback");
    PyObject* lines = module ? PyObject_CallMethod(module, "format_exception", "OOO", type, value ? value : Py_None,
                                                   traceback ? traceback : Py_None)
                             : nullptr;
    Py_XDECREF(module);
    std::string text;
    PyObject* iterator = lines ? PyObject_GetIter(lines) : nullptr;
    // PyIter_Next returns null at the end and on an error, so a failure midway keeps the lines
    // gathered so far; the error is cleared below.
    for (PyObject* line = iterator ? PyIter_Next(iterator) : nullptr; line; line = PyIter_Next(iterator)) {
        if (PyUnicode_Check(line)) text += utf8Of(line);
        Py_DECREF(line);
    }
    Py_XDECREF(iterator);
    Py_XDECREF(lines);
    PyErr_Clear();
    return text;
}

}  // namespace

namespace zelkorin {

bool routeStandardStreams() {
    PyObject* globals = PyDict_New();
    if (!globals) return false;
    // The class statement and the import in the source look up their helpers in __builtins__,
    // which a new dictionary lacks.
    bool routed = PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0;
    PyObject* ran = routed ? PyRun_String(kHostStreamSource, Py_file_input, globals, globals) : nullptr;
    routed = ran != nullptr;
    Py_XDECREF(ran);
    PyObject* streamClass = routed ? PyDict_GetItemString(globals, "HostStream") : nullptr;  // borrowed
    routed = streamClass && setStream(streamClass, &writeOutputDef, "stdout", "surrogateescape") &&
             setStream(streamClass, &writeMessageDef, "stderr", "backslashreplace");
    // The borrowed class must not be used after this. Its methods keep the dictionary alive as
    // their globals for as long as a stream exists.
    Py_DECREF(globals);
    return routed;
}

void printPendingError() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // The fetch hands over three references and clears the error, so the formatting calls below
    // start with none pending.
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return;
    // Until normalized, the value may be null or a bare argument instead of an exception instance.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    std::string text = formattedException(type, value, traceback);
    if (text.empty()) {
        // What the interpreter would say without its traceback module.
        PyObject* name = PyObject_GetAttrString(type, "__name__");
        PyObject* shown = value ? PyObject_Str(value) : nullptr;
        // A ValueError raised with "bad" gives "ValueError: bad" here, and a type without a
        // readable name gives "Exception".
        text = (name && PyUnicode_Check(name) ? utf8Of(name) : std::string("Exception")) +
               (shown ? ": " + utf8Of(shown) : std::string()) + "\n";
        Py_XDECREF(name);
        Py_XDECREF(shown);
        PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    printMessageText(text);
}

}  // namespace zelkorin
