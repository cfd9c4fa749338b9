#pragma once
// The interpreter's C API. Included before any other header of a unit that uses it,
// as the interpreter's own headers must come first.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>
