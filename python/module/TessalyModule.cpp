// The shared library's one exported function: the interpreter's import of `tessaly`.

#include "python/PythonApi.h"

#include "python/NorvaneModule.h"

PyMODINIT_FUNC PyInit_tessaly(void) {
    return tessaly::NorvaneModuleInit();
}
