#include <Python.h>

static int module_exec(PyObject* m) {
  return PyModule_AddStringConstant(m, "__version__", "0.4.5");
}

static PyModuleDef_Slot slots[] = {
    {Py_mod_exec, (void*)module_exec},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_corvale", "", 0, nullptr, slots};

PyMODINIT_FUNC PyInit__corvale(void) { return PyModuleDef_Init(&def); }
