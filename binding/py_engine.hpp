/*
 * Python object that carries a raw pointer to an Engine.
 */
#pragma once

#include <Python.h>

#include "velmora/engine.hpp"

namespace velmora::py {

struct PyEngineObject {
    PyObject_HEAD
    Engine* engine;
};

}  // namespace velmora::py
